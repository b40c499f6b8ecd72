#include "tools/fwhost/JsonReport.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace fwhost {
namespace {

// The last line the verb wrote to stderr, without its "fwhost VERB: ".
std::string LastLine(const std::string& text, const std::string& verb) {
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  for (const std::string& prefix : {"fwhost " + verb + ": ", std::string("fwhost: ")}) {
    if (last.rfind(prefix, 0) == 0) return last.substr(prefix.size());
  }
  return last;
}

}  // namespace

int WithJsonReport(const std::string& verb, const std::function<int(std::ostream&, std::ostream&)>& run,
                   std::ostream& out, std::ostream& err) {
  std::ostringstream own, errors;
  const int status = run(own, errors);
  err << errors.str();

  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  std::string broken;
  if (own.str().find_first_not_of(" \n") != std::string::npos) {
    fields = nlohmann::ordered_json::parse(own.str(), nullptr, /*allow_exceptions=*/false);
    if (!fields.is_object()) {
      broken = "fwhost " + verb + " wrote JSON that does not read back";
      fields = nlohmann::ordered_json::object();
    }
  }
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  const bool ok = status == 0 && broken.empty();
  report["ok"] = ok;
  std::string message = !broken.empty() ? broken : LastLine(errors.str(), verb);
  // A verb that kept its reason in its own fields (a string "error").
  if (fields.contains("error") && fields["error"].is_string()) {
    if (message.empty()) message = fields["error"].get<std::string>();
    fields.erase("error");
  }
  fields.erase("ok");
  if (!ok) {
    std::smatch named;
    std::string code;
    if (std::regex_search(message, named, std::regex("EFI_[A-Z0-9_]+"))) {
      code = named.str();
    } else {
      code = status == 2 ? "EFI_INVALID_PARAMETER" : "EFI_ABORTED";
    }
    if (message.empty()) message = "fwhost " + verb + " failed";
    report["error"] = {{"status", code}, {"message", message}};
  }
  for (auto& [key, value] : fields.items()) report[key] = value;
  WriteJson(out, report);
  return ok ? 0 : (status != 0 ? status : 1);
}

void WriteJson(std::ostream& out, const nlohmann::ordered_json& j) {
  out << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

nlohmann::ordered_json NumberOrText(const std::string& value) {
  if (!value.empty() && value.size() <= 10 && value.find_first_not_of("0123456789") == std::string::npos) {
    return std::stoull(value);
  }
  return value;
}

// Through an integer rather than the maths library, which fwhost would
// otherwise load at every start for this alone: a report's figures are
// far inside the range a long long holds at nine decimals.
double Rounded(double v, int digits) {
  double scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  const double scaled = v * scale;
  if (!(scaled > -9e18 && scaled < 9e18)) return v;
  return static_cast<double>(static_cast<long long>(scaled + (scaled < 0 ? -0.5 : 0.5))) / scale;
}

}  // namespace fwhost
