// Form packages from a declarative description: a small line-oriented text
// per form set is compiled into the IFR bytes of a forms package and the
// string package that goes with it, each behind the 32-bit length prefix
// that RegisterPackageList expects.
//
// A description, one item per line ("#" starts a comment):
//
//   formset NAME guid=GUID title="..." help="..." [class=platform-setup]
//   language en-US "English"          the one string language and its name
//   string STR_NAME "text"            a string with an id of its own
//   classcode 0x0004                  extension opcodes 3 and 4 under the
//   subclasscode 0x0003                 IFR extension GUID
//   defaultstore 0 [name="..."]
//   varstore 1 NAME size=98 [guid=GUID]   a buffer storage (GUID: the form set's)
//   form 1 title="..."
//     subtitle "..."
//     text prompt="..." [help="..."] [text2="..."]
//     checkbox id=0x100 prompt="..." help="..." offset=0 [store=1] [flags=callback] [default=1]
//     numeric id=1 prompt=.. help=.. offset=0 size=2 min=0 max=4094 [step=0] [display=dec|hex|signed] [default=N]
//     string id=.. prompt=.. help=.. offset=.. min=7 max=15 [flags=...]
//     password id=.. prompt=.. help=.. offset=.. min=12 max=16 [flags=...]
//     oneof id=4 prompt=.. help=.. offset=1071 size=1 [flags=...]
//       option "None" 0 [default]
//     end
//     action id=0x10B prompt=.. help=.. [flags=callback]
//     goto id=5 form=1 prompt=.. help=.. [flags=...]
//     label 0x1234
//     suppressif q0x102 == 1 or not q0x4 != 0     (also grayoutif)
//       ...
//     end
//   end
//
// A text is either "quoted" (equal texts share one id) or $STR_NAME. Ids:
// 1 is the language name, then the declared strings in order, then the
// quoted texts in order of first use. A string or password question takes
// 2 * (max + 1) bytes of its storage (the text and its NUL).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ifrgen {

struct FormPackages {
  std::string name;                                              // the form set's NAME
  std::vector<std::uint8_t> strings;                             // length prefix, then the string package
  std::vector<std::uint8_t> forms;                               // length prefix, then the forms package
  std::vector<std::pair<std::string, std::uint16_t>> stringIds;  // declared strings
};

// False with `error` naming the file, the line and the form set when the
// description is malformed.
bool Compile(const std::string& text, const std::string& fileName, FormPackages& out, std::string& error);

// The C++ header and source that carry the packages into a driver image.
std::string GeneratedHeader(const FormPackages& packages, const std::string& fileName);
std::string GeneratedSource(const FormPackages& packages, const std::string& headerName);

}  // namespace ifrgen
