// One verb's command line, read the same way in every verb: options
// through glibc's getopt_long over the verb's table of options, --help
// printed from that table (the verb's usage lines, what it does, its
// options, then what follows them), and every usage error as one line on
// stderr,
//   fwhost VERB: REASON (see fwhost VERB --help)
// with exit status 2.
#pragma once
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace fwhost {

class VerbCommandLine {
 public:
  // Why a value is refused (the whole reason, naming the option where that
  // helps), or "" when it was taken.
  using Take = std::function<std::string(const std::string&)>;

  // `usage`: the usage lines ("usage: fwhost VERB ..."); `description`:
  // what the verb does; `footer`: what follows the options (keys, exit
  // statuses); `width`: the column the options' descriptions start at.
  VerbCommandLine(std::string verb, std::string usage, std::string description, std::string footer,
                  std::size_t width);

  const std::string& Verb() const { return verb_; }

  // The options registered from here on are listed under `heading` in the
  // help ("options" until changed).
  void SetGroup(std::string heading) { group_ = std::move(heading); }
  const std::string& Group() const { return group_; }

  // A flag: no value ("--json=false" is refused).
  void AddFlag(const std::string& name, bool& on, const std::string& description);
  // An option with a value; given twice, the last one is kept.
  void AddValue(const std::string& name, const std::string& valueName, const std::string& description,
                std::string& value);
  // An option that may be repeated: every value, in the order given.
  void AddValues(const std::string& name, const std::string& valueName, const std::string& description,
                 std::vector<std::string>& values);
  // An option with a value that `take` checks and keeps, once the whole
  // line is read and only the last one given (as AddValue keeps it).
  void AddChecked(const std::string& name, const std::string& valueName, const std::string& description, Take take);

  // Reads args (args[0] is the verb). Returns -1 when the verb goes on, 0
  // when it printed the help on out, 2 after a usage error's line on err.
  int Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // A usage error found after reading, as Parse reports its own: the one
  // line on err, and 2.
  int Usage(std::ostream& err, const std::string& why) const;

  // The first of `names` the command line gave, in its order; empty when
  // it gave none of them.
  std::string FirstGiven(std::initializer_list<const char*> names) const;
  // How many times the command line gave the option `name`.
  std::size_t Count(const std::string& name) const;

  // The help, as --help prints it.
  std::string Help() const;

 private:
  struct Option {
    std::string name;        // "--vars"
    char shortName = 0;      // 'h' for -h
    std::string valueName;   // "FILE" in the help; empty for a flag
    std::string description;
    std::string group;
    bool* on = nullptr;      // a flag's
    Take take;               // a value's
    bool repeatable = false;
    std::vector<std::string> given;  // what this line gave, in its order
  };

  void Add(Option option);
  const Option* Find(const std::string& word) const;

  std::string verb_, usage_, description_, footer_;
  std::size_t width_;
  std::string group_ = "options";
  std::vector<Option> options_;
  std::vector<std::size_t> order_;  // the options given, by index, in the line's order
};

// --images DIR, the same in every verb that loads driver images.
void AddImagesOption(VerbCommandLine& line, std::string& images);

}  // namespace fwhost
