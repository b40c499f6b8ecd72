// The one JSON shape of every verb's --json: a single object on stdout, on
// success and on failure alike, with
//   "ok"     true when the verb did what it was asked (exit status 0),
//   "error"  on failure only: {"status": the EFI status named ("EFI_..."),
//            "message": the one-line reason the verb printed on stderr},
// and the verb's own fields beside them.
#pragma once
#include <functional>
#include <ostream>
#include <string>

namespace fwhost {

// Runs `verb` (which prints its own fields as one JSON object, or nothing
// when it failed before it had any) and prints the object of the shape
// above on out; stderr is passed on as the verb wrote it. Returns the
// verb's exit status.
int WithJsonReport(const std::string& verb, const std::function<int(std::ostream&, std::ostream&)>& run,
                   std::ostream& out, std::ostream& err);

// s as a JSON string: quoted, '"' and '\\' escaped, control characters dropped.
std::string JsonQuoted(const std::string& s);

}  // namespace fwhost
