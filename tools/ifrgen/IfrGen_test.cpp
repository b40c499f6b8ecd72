// The form-description compiler: the bytes of each opcode as IFR lays them
// out, string ids, and a malformed description refused with its line named.
#include "tools/ifrgen/IfrGen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using Bytes = std::vector<std::uint8_t>;

const char kHead[] =
    "formset T guid=6456ED61-3579-41C9-8A26-0A0BD62B78FC title=\"Title\" help=\"Help\" class=platform-setup\n"
    "language en-US \"English\"\n"
    "varstore 1 Data size=40\n";

// The IFR bytes after the package header and the form set opcode.
Bytes FormBody(const std::string& description) {
  ifrgen::FormPackages p;
  std::string error;
  // This is EXPECT rather than ASSERT because a fatal gtest assertion returns without a value,
  // which a function returning Bytes cannot do.
  EXPECT_TRUE(ifrgen::Compile(description, "t.form", p, error)) << error;
  // The 8 bytes are the 4-byte length prefix and the 4-byte package header; 39 is the form set
  // opcode. A shorter result comes back empty, so the iterators never pass the end and the
  // caller's search simply fails to match.
  if (p.forms.size() < 8 + 39) return {};
  return Bytes(p.forms.begin() + 8 + 39, p.forms.end());
}

// Returns the offset of the first match, or npos when there is none. Adding the needle size to i,
// instead of subtracting it from the haystack size, keeps the unsigned comparison right when the
// haystack is the shorter one.
std::size_t Find(const Bytes& hay, const Bytes& needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), hay.begin() + std::ptrdiff_t(i))) return i;
  return std::string::npos;
}

TEST(IfrGen, FormSetHeaderCarriesGuidTitleHelpAndPlatformSetupClass) {
  ifrgen::FormPackages p;
  std::string error;
  ASSERT_TRUE(ifrgen::Compile(std::string(kHead) + "form 1 title=\"Title\"\nend\n", "t.form", p, error)) << error;
  EXPECT_EQ(p.name, "T");
  // Length prefix, package header (forms), then the form set opcode with
  // scope: 2 + 16 + 2 + 2 + 1 + 16 = 39 bytes.
  ASSERT_GE(p.forms.size(), 12u);
  // The prefix counts its own four bytes as well, since it equals the size of the whole vector.
  // Only its low 16 bits are compared, which is enough for a package this small.
  EXPECT_EQ(p.forms[0] | (p.forms[1] << 8), int(p.forms.size()));
  // The package header is a 24-bit length followed by a type byte, so after the 4-byte prefix the
  // type sits at index 7.
  EXPECT_EQ(p.forms[7], 0x02);
  // The top bit of the length byte marks an opcode that opens a scope. The first three GUID fields
  // are little-endian (6456ED61 becomes 61 ED 56 64) and the last eight bytes keep their written
  // order. Title id 2, help id 3 and a class count of 1 follow, then the first four bytes of the
  // class GUID.
  const Bytes formset = {0x0E, 0x80 | 39, 0x61, 0xED, 0x56, 0x64, 0x79, 0x35, 0xC9, 0x41, 0x8A, 0x26, 0x0A, 0x0B,
                         0xD6, 0x2B,      0x78, 0xFC, 2,    0,    3,    0,    1,    0x71, 0x99, 0x03, 0x93};
  EXPECT_EQ(Bytes(p.forms.begin() + 8, p.forms.begin() + 8 + std::ptrdiff_t(formset.size())), formset);
  // Varstore: GUID, id 1, size 40, "Data".
  const Bytes varstore = {0x24, 27, 0x61, 0xED};
  // The varstore length is 2 + 16 + 2 + 2 + 5 = 27, the last 5 being "Data" and its NUL. The line
  // in kHead gives no GUID, so the form set's own, starting 61 ED, is expected.
  EXPECT_NE(Find(p.forms, varstore), std::string::npos);
  // The package ends by closing the form and then the form set.
  EXPECT_EQ(Bytes(p.forms.end() - 4, p.forms.end()), (Bytes{0x29, 2, 0x29, 2}));
}

TEST(IfrGen, QuestionsAreLaidOutAsIfrDefinesThem) {
  struct Case {
    const char* name;
    const char* line;
    // Questions share a 13-byte start: opcode, length, prompt, help, question id, storage id,
    // offset and flags. The rest depends on the kind: the 2-byte numeric adds a flags byte and
    // three 2-byte values for 20, while the string adds one byte each for min, max and flags for
    // 16. Action and goto have no storage, so their storage id and offset are 0.
    Bytes bytes;
  };
  // Strings: 1 English, 2 Title, 3 Help, 4 "P", 5 "H", 6 the empty help.
  const Case cases[] = {
      {"checkbox with callback and default",
       "checkbox id=0x100 prompt=\"P\" help=\"H\" offset=7 flags=callback default=1",
       {0x06, 14, 4, 0, 5, 0, 0x00, 0x01, 1, 0, 7, 0, 0x04, 0x01}},
      {"numeric of 2 bytes, decimal",
       "numeric id=3 prompt=\"P\" offset=2 size=2 min=0 max=65535 step=0 display=dec",
       {0x07, 20, 4, 0, 6, 0, 3, 0, 1, 0, 2, 0, 0, 0x11, 0, 0, 0xFF, 0xFF, 0, 0}},
      {"string of 7 to 15",
       "string id=0x103 prompt=\"P\" help=\"H\" offset=4 min=7 max=15 flags=callback",
       {0x1C, 16, 4, 0, 5, 0, 0x03, 0x01, 1, 0, 4, 0, 0x04, 7, 15, 0}},
      {"password of 12 to 16",
       "password id=0x108 prompt=\"P\" offset=4 min=12 max=16",
       {0x08, 17, 4, 0, 6, 0, 0x08, 0x01, 1, 0, 4, 0, 0, 12, 0, 16, 0}},
      {"action",
       "action id=0x10B prompt=\"P\" help=\"H\" flags=callback",
       {0x0C, 15, 4, 0, 5, 0, 0x0B, 0x01, 0, 0, 0, 0, 0x04, 0, 0}},
      {"goto", "goto id=5 form=1 prompt=\"P\" help=\"H\"", {0x0F, 15, 4, 0, 5, 0, 5, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"label", "label 0x1234", {0x5F, 21,   0x35, 0x17, 0x0b, 0x0f, 0xa0, 0x87, 0x93, 0x41, 0xb2,
                                 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce, 0,    0x34, 0x12}},
      {"subtitle", "subtitle \"P\"", {0x02, 7, 4, 0, 4, 0, 0}},
  };
  // Each line is compiled in a description of its own, so the string ids start afresh for every
  // case. The form's title equals the form set's and shares id 2, which leaves 4 as the next free
  // id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A leading text takes ids 4 ("P") and 5 ("H") first.
    const Bytes body =
        FormBody(std::string(kHead) + "form 1 title=\"Title\"\n text prompt=\"P\" help=\"H\"\n " + c.line + "\nend\n");
    EXPECT_NE(Find(body, c.bytes), std::string::npos);
  }
}

// Ids here are 4 "T", 5 "P", 6 the omitted help, 7 "None" and 8 "One". The condition names
// questions 4 and 3 before either is declared, so references to later questions must be accepted.
TEST(IfrGen, OneOfNumericDefaultsAndConditionsOpenScopes) {
  const Bytes body = FormBody(std::string(kHead) +
                              "form 1 title=\"T\"\n"
                              " suppressif q4 != 0 and not (q3 == 2 or true)\n"
                              "  oneof id=4 prompt=\"P\" offset=0 size=1\n"
                              "   option \"None\" 0 default\n"
                              "   option \"One\" 1\n"
                              "  end\n"
                              "  numeric id=3 prompt=\"P\" offset=1 size=1 min=0 max=7 default=5\n"
                              " end\n"
                              "end\n");
  // suppress-if, then the condition in postfix: q4 == 0, not, q3 == 2,
  // true, or, not, and.
  const Bytes condition = {0x0A, 0x82, 0x12, 6, 4,    0, 0,    0, 0x17, 2, 0x12, 6,
                           3,    0,    2,    0, 0x46, 2, 0x16, 2, 0x17, 2, 0x15, 2};
  // There is no opcode for "not equal" in the expected bytes: it is an equality followed by a not.
  // The offset is exact, 27 bytes of varstore plus 6 of form opcode (2 + form id 2 + title 2), so
  // nothing may be emitted in between.
  EXPECT_EQ(Find(body, condition), 27u + 6u);  // after the varstore and the form opcode
  // A one-of over a 1-byte value is 13 + 1 + 3 * 1 = 17 bytes, and its scope holds the options.
  EXPECT_NE(Find(body, {0x05, 0x80 | 17}), std::string::npos);
  EXPECT_NE(Find(body, {0x09, 7, 7, 0, 0x10, 0, 0}), std::string::npos);  // "None", default, u8 0
  EXPECT_NE(Find(body, {0x09, 7, 8, 0, 0x00, 0, 1}), std::string::npos);
  // The default makes this numeric open a scope, because it is written as a nested opcode. The
  // numeric without a default in the layout test has a plain length, and a checkbox keeps its
  // default in a flag bit.
  EXPECT_NE(Find(body, {0x07, 0x80 | 17}), std::string::npos);
  EXPECT_NE(Find(body, {0x5B, 6, 0, 0, 0, 5, 0x29, 2}), std::string::npos);  // default 5, then end
}

TEST(IfrGen, StringPackageHoldsLanguageDeclaredThenQuotedTexts) {
  ifrgen::FormPackages p;
  std::string error;
  ASSERT_TRUE(ifrgen::Compile(std::string(kHead) + "string STR_X \"Own\"\nform 1 title=\"Title\"\n"
                                                   " text prompt=\"\" help=\"\"\n subtitle $STR_X\nend\n",
                              "t.form", p, error))
      << error;
  ASSERT_EQ(p.stringIds.size(), 1u);
  // STR_X gets id 2 although the formset line with its quoted title stands above it: declared
  // strings are numbered ahead of all quoted ones, so Title moves to 3 and Help to 4.
  EXPECT_EQ(p.stringIds[0], (std::pair<std::string, std::uint16_t>{"STR_X", 2}));
  ASSERT_GT(p.strings.size(), 8u + 52u);
  EXPECT_EQ(p.strings[7], 0x04);
  // The language code ends the package header as plain 8-bit text with a NUL. The first string
  // block follows at once: 0x14, then 16-bit characters, starting with the E of the language name.
  const Bytes language = {'e', 'n', '-', 'U', 'S', 0, 0x14, 'E', 0};
  EXPECT_NE(Find(p.strings, language), std::string::npos);
  // English, Own, Title, Help, then the one shared empty text, then the end block.
  const Bytes tail = {0x14, 'H', 0, 'e', 0, 'l', 0, 'p', 0, 0, 0, 0x14, 0, 0, 0x00};
  EXPECT_EQ(Bytes(p.strings.end() - std::ptrdiff_t(tail.size()), p.strings.end()), tail);
  EXPECT_NE(ifrgen::GeneratedHeader(p, "t.form").find("inline constexpr EFI_STRING_ID STR_X = 2;"), std::string::npos);
}

TEST(IfrGen, MalformedDescriptionsNameTheLine) {
  struct Case {
    const char* name;
    const char* body;  // after kHead (3 lines); its first line is line 4
    // Matched as a substring, so a case can pin the file and line or just the wording.
    const char* expected;
  };
  const Case cases[] = {
      {"unknown keyword", "form 1 title=\"T\"\n slider id=1\nend\n", "t.form:5: form set T, form 1: unknown keyword"},
      {"storage overrun", "form 1 title=\"T\"\n string id=1 prompt=\"P\" offset=10 min=1 max=15\nend\n",
       "t.form:5: form set T, form 1: string 1 at offset 10 with 32 bytes runs past the 40-byte varstore 1"},
      {"scope never closed", "form 1 title=\"T\"\n suppressif q1 == 0\n checkbox id=1 prompt=\"P\" offset=0\nend\n",
       "t.form:4: form set T, form 1: form is never closed"},
      {"end without scope", "end\n", "t.form:4: form set T: end without"},
      {"duplicate question", "form 1 title=\"T\"\n action id=1 prompt=\"A\"\n action id=1 prompt=\"B\"\nend\n",
       "t.form:6: form set T, form 1: question 1 is declared twice"},
      {"goto to a missing form", "form 1 title=\"T\"\n goto id=2 form=9 prompt=\"G\"\nend\n",
       "t.form:5: form set T: goto names form 9"},
      {"condition on a missing question", "form 1 title=\"T\"\n grayoutif q7 == 1\n end\nend\n",
       "t.form:5: form set T: condition names question 7"},
      {"unterminated text", "form 1 title=\"T\n", "t.form:4: form set T: text without its closing quote"},
      {"number too large", "form 1 title=\"T\"\n numeric id=1 prompt=\"P\" offset=0 size=1 min=0 max=256\nend\n",
       "max is out of range"},
      {"min above max", "form 1 title=\"T\"\n string id=1 prompt=\"P\" offset=0 min=9 max=3\nend\n",
       "min 9 is above max 3"},
      {"option outside one-of", "form 1 title=\"T\"\n option \"A\" 1\nend\n", "option outside a one-of"},
      {"one-of without options", "form 1 title=\"T\"\n oneof id=1 prompt=\"P\" offset=0 size=1\n end\nend\n",
       "t.form:6: form set T, form 1: one-of without an option"},
      {"undeclared string", "form 1 title=$NOPE\nend\n", "undeclared string $NOPE"},
      {"unknown attribute", "form 1 title=\"T\"\n action id=1 prompt=\"A\" colour=red\nend\n",
       "action has no attribute colour"},
      {"unknown flag", "form 1 title=\"T\"\n action id=1 prompt=\"A\" flags=loud\nend\n", "unknown question flag loud"},
      {"no form", "", "the form set has no form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ifrgen::FormPackages p;
    std::string error;
    EXPECT_FALSE(ifrgen::Compile(std::string(kHead) + c.body, "t.form", p, error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // A declaration above the formset line is still named with its form set.
  ifrgen::FormPackages p;
  std::string error;
  EXPECT_FALSE(ifrgen::Compile(std::string("string A \"x\" \"y\"\n") + kHead, "t.form", p, error));
  EXPECT_EQ(error, "t.form:1: form set T: string wants a name and a quoted text");
}

// A form whose strings are all declared keeps exactly the ids it declares,
// even with several empty strings (as the IPv4 form's 4, 5 and 13).
TEST(IfrGen, DeclaredStringsKeepTheirIdsAndAddNone) {
  // Every prompt, help, title and default store name is a $ reference. A help left out would add
  // an empty quoted text, and with it a fourteenth string.
  const char description[] =
      "formset Ip4 guid=09D5B53F-F4B0-4F59-A0B1-7B57D35C0E05 title=$TITLE help=$HELP class=platform-setup\n"
      "language en-US \"English\"\n"
      "string TITLE \"IPv4 Network Configuration\"\n"
      "string HELP \"Configure network parameters.\"\n"
      "string FORM_TITLE \"\"\n"
      "string MAC \"\"\n"
      "string CONFIGURED \"Configured\"\n"
      "string DHCP \"Enable DHCP\"\n"
      "string ADDRESS \"Local IP Address\"\n"
      "string MASK \"Local NetMask\"\n"
      "string GATEWAY \"Local Gateway\"\n"
      "string IP_HELP \"Enter IP address in dotted-decimal notation.\"\n"
      "string SAVE \"Save Changes and Exit\"\n"
      "string GAP \"\"\n"
      "classcode 0x0004\nsubclasscode 0x0003\n"
      "defaultstore 0 name=$GAP\ndefaultstore 1 name=$GAP\n"
      "varstore 1 EfiNicIp4ConfigVariable size=98\n"
      "form 1 title=$FORM_TITLE\n"
      " checkbox id=0x100 prompt=$CONFIGURED help=$CONFIGURED offset=0 flags=callback\n"
      " suppressif q0x100 == 0\n"
      "  checkbox id=0x101 prompt=$DHCP help=$DHCP offset=1 flags=callback\n"
      " end\n"
      " suppressif q0x101 == 1 or q0x100 == 0\n"
      "  string id=0x102 prompt=$ADDRESS help=$IP_HELP offset=2 min=7 max=15 flags=callback\n"
      "  string id=0x103 prompt=$MASK help=$IP_HELP offset=34 min=7 max=15 flags=callback\n"
      "  string id=0x104 prompt=$GATEWAY help=$IP_HELP offset=66 min=7 max=15 flags=callback\n"
      " end\n"
      " subtitle $GAP\n"
      " action id=0x105 prompt=$SAVE help=$SAVE flags=callback\n"
      "end\n";
  ifrgen::FormPackages p;
  std::string error;
  ASSERT_TRUE(ifrgen::Compile(description, "ip4.form", p, error)) << error;
  ASSERT_EQ(p.stringIds.size(), 12u);
  EXPECT_EQ(p.stringIds.front(), (std::pair<std::string, std::uint16_t>{"TITLE", 2}));
  // TITLE is 2 and eleven more follow, so GAP is 13. FORM_TITLE, MAC and GAP are all empty yet
  // keep separate ids, as sharing applies to quoted texts alone.
  EXPECT_EQ(p.stringIds.back(), (std::pair<std::string, std::uint16_t>{"GAP", 13}));
  std::size_t blocks = 0;
  // Starts past the 4-byte prefix and the 52-byte package header, and stops at the end block,
  // whose opcode is not 0x14.
  for (std::size_t at = 4 + 52; at < p.strings.size() && p.strings[at] == 0x14; ++blocks) {
    // Past the opcode the text is walked in 2-byte steps, because the zero high byte of one
    // character next to a zero low byte would look like a terminator at an odd position. An empty
    // string ends the inner loop at once.
    at += 1;
    while (p.strings[at] != 0 || p.strings[at + 1] != 0) at += 2;
    at += 2;
  }
  EXPECT_EQ(blocks, 13u) << "English and the twelve declared strings, nothing more";
  // The gateway string ends at offset 66 + 32 = 98, the end of the storage.
  EXPECT_NE(Find(p.forms, {0x1C, 16, 10, 0, 11, 0, 0x04, 0x01, 1, 0, 66, 0, 0x04, 7, 15, 0}), std::string::npos);
}

TEST(IfrGen, TheProgramFailsOnAMalformedDescriptionAndWritesNothing) {
  const std::string base = "/tmp/ifrgen_test_" + std::to_string(::getpid());
  // The process id keeps parallel runs apart. The stream is a temporary, so the file is flushed
  // and closed at the end of this statement, before the program reads it. Offset 40 is the first
  // byte past the storage; 39 would still fit a checkbox.
  std::ofstream(base + ".form") << kHead << "form 1 title=\"T\"\n checkbox id=1 prompt=\"P\" offset=40\nend\n";
  // sizeof a string literal counts its NUL, so more than 1 means an emulator is set and needs a
  // space before the program path. The redirection is needed because popen captures standard
  // output alone.
  const std::string command =
      std::string(IFRGEN_EMULATOR) + (sizeof IFRGEN_EMULATOR > 1 ? " " : "") + PROJECT_BUILD_DIR + "/ifrgen " + base + ".form " + base + ".h " + base + ".cpp 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  // The output is read to its end before pclose, so the program cannot block on a full pipe.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) output += buffer;
  // pclose waits for the program to exit, so the checks for missing output files below cannot run
  // too early.
  const int status = ::pclose(p);
  EXPECT_NE(status, 0);
  // The whole output must be this one message, with the path given on the command line as its file
  // name.
  EXPECT_EQ(output, base +
                        ".form:5: form set T, form 1: checkbox 1 at offset 40 with 1 bytes runs past the "
                        "40-byte varstore 1\n");
  EXPECT_FALSE(std::ifstream(base + ".h").good());
  EXPECT_FALSE(std::ifstream(base + ".cpp").good());
  std::remove((base + ".form").c_str());
}

TEST(IfrGen, TestFormDescriptionCompiles) {
  std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/testing/FormTest.form");
  // Stops here if the file cannot be opened, so a wrong source directory is not mistaken for a
  // compile error.
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  ifrgen::FormPackages p;
  std::string error;
  EXPECT_TRUE(ifrgen::Compile(text.str(), "FormTest.form", p, error)) << error;
  EXPECT_EQ(p.name, "FormTest");
}

}  // namespace
