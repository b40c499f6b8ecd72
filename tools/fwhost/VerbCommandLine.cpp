#include "tools/fwhost/VerbCommandLine.h"

#include <memory>
#include <utility>

namespace fwhost {
namespace {

// The help as every verb prints it: its usage lines first, as a Linux
// tool's help starts, then what it does, its options and the footer.
class VerbFormatter : public CLI::Formatter {
 public:
  explicit VerbFormatter(std::string usage) : usage_(std::move(usage)) {}

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    std::string groups = make_groups(app, mode);
    // Each group opens with a blank line of its own.
    for (std::size_t at = groups.find("\n\n\n"); at != std::string::npos; at = groups.find("\n\n\n", at)) {
      groups.erase(at, 1);
    }
    std::string help = usage_ + "\n\n" + app->get_description() + "\n" + groups;
    if (!app->get_footer().empty()) help += "\n" + app->get_footer() + "\n";
    return help;
  }

 private:
  std::string usage_;
};

}  // namespace

VerbCommandLine::VerbCommandLine(std::string verb, std::string usage, std::string description, std::string footer,
                                 std::size_t width)
    : verb_(std::move(verb)), app_(std::move(description), "fwhost " + verb_) {
  auto formatter = std::make_shared<VerbFormatter>(std::move(usage));
  formatter->column_width(width);
  app_.formatter(formatter);
  app_.footer(std::move(footer));
  // Unknown options and stray arguments are reported by Parse in the verb's
  // own words; an option given twice keeps its last value, as before.
  app_.allow_extras(true);
  app_.set_help_flag();
  // A flag takes no value ("--json=false" is refused).
  app_.option_defaults()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->disable_flag_override()
      ->group("options");
}

int VerbCommandLine::Usage(std::ostream& err, const std::string& why) const {
  err << "fwhost " << verb_ << ": " << why << " (see fwhost " << verb_ << " --help)\n";
  return 2;
}

int VerbCommandLine::Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Listed after the verb's own options.
  if (app_.get_help_ptr() == nullptr) app_.set_help_flag("-h,--help", "this help")->group("options");
  // CLI11 gives an option that needs a value whatever follows it, another
  // option too: "--vars --json" would keep the store in a file named
  // "--json" and say nothing. The user left the value out; say so.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    const bool empty = a.size() > 1 && a.back() == '=';
    const CLI::Option* option = app_.get_option_no_throw(empty ? a.substr(0, a.size() - 1) : a);
    if (option == nullptr || option->get_items_expected_min() == 0) continue;
    const bool nextIsOption =
        i + 1 < args.size() && app_.get_option_no_throw(args[i + 1].substr(0, args[i + 1].find('='))) != nullptr;
    if (empty || nextIsOption) return Usage(err, option->get_name() + " needs a value");
    ++i;  // the value
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // the verb
  try {
    app_.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app_.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    // CLI11 checks the values before it looks for --help: whoever asked
    // for the help gets it, whatever else the line holds.
    if (app_.get_help_ptr()->count() != 0) {
      out << app_.help();
      return 0;
    }
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) == nullptr) {
      return Usage(err, what);  // a check's own reason (AddChecked)
    }
    // CLI11's "--vars: 1 required FILE missing" or "json was given a
    // disallowed flag override": the option's name leads either.
    const std::string name = what.substr(0, what.find_first_of(": "));
    if (what.find("flag override") != std::string::npos) {
      return Usage(err, (name.rfind('-', 0) == 0 ? name : "--" + name) + " takes no value");
    }
    return Usage(err, name + " needs a value");
  }
  for (const std::string& extra : app_.remaining()) {
    if (extra == "--") continue;
    if (extra.size() > 1 && extra[0] == '-') return Usage(err, "unknown option " + extra);
    return Usage(err, "unexpected argument '" + extra + "'");
  }
  return -1;
}

std::string VerbCommandLine::FirstGiven(std::initializer_list<const char*> names) const {
  for (const CLI::Option* option : app_.parse_order()) {
    for (const char* name : names) {
      if (option->check_name(name)) return name;
    }
  }
  return "";
}

CLI::Option* AddChecked(CLI::App& app, const std::string& name, const std::string& value,
                        const std::string& description, std::function<std::string(const std::string&)> take) {
  return app
      .add_option_function<std::string>(
          name,
          [take = std::move(take)](const std::string& v) {
            const std::string why = take(v);
            if (!why.empty()) throw CLI::ValidationError(why);
          },
          description)
      ->type_name(value);
}

CLI::Option* AddImagesOption(CLI::App& app, std::string& images) {
  return app
      .add_option("--images", images,
                  "the driver images: NAME.efi or NAME.so (default: $DRIVER_IMAGE_DIR,\n"
                  "else the build's images-host)")
      ->type_name("DIR");
}

}  // namespace fwhost
