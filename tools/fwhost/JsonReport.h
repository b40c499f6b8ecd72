// The one JSON shape of every verb's --json: a single object on stdout, on
// success and on failure alike, with
//   "ok"     true when the verb did what it was asked (exit status 0),
//   "error"  on failure only: {"status": the EFI status named ("EFI_..."),
//            "message": the one-line reason the verb printed on stderr},
// and the verb's own fields beside them.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace fwhost {

// Runs `verb` (which prints its own fields as one JSON object, or nothing
// when it failed before it had any) and prints the object of the shape
// above on out; stderr is passed on as the verb wrote it. Returns the
// verb's exit status.
int WithJsonReport(const std::string& verb, const std::function<int(std::ostream&, std::ostream&)>& run,
                   std::ostream& out, std::ostream& err);

// `j` on one line of out, as every verb writes its JSON. Bytes that are
// not UTF-8 (a peer's text, say) become U+FFFD rather than failing.
void WriteJson(std::ostream& out, const nlohmann::ordered_json& j);

// A value of a key=value text (an iSCSI key's, say): a number when it is
// one, as the one JSON shape has numbers, else the text.
nlohmann::ordered_json NumberOrText(const std::string& value);

// v with `digits` decimals (0 to 9), halves away from zero, as the text
// output shows the figure.
double Rounded(double v, int digits);

}  // namespace fwhost
