// One verb's command line, read the same way in every verb: options
// through glibc's getopt_long over the verb's table of options, --help
// printed from that table (the verb's usage lines, what it does, its
// options, then what follows them), and every usage error as one line on
// stderr,
//   fwhost VERB: REASON (see fwhost VERB --help)
// with exit status 2.
#pragma once
#include <cstddef>
#include <cstring>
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
  void SetGroup(const std::string& heading);
  const std::string& Group() const { return groups_[group_]; }

  // Every run of a verb builds its table before anything else, so an
  // option's `name` ("--vars") and `valueName` ("FILE" in the help) are
  // string literals, kept as the pointers they are.
  //
  // A flag: no value ("--json=false" is refused).
  void AddFlag(const char* name, bool& on, std::string description);
  // An option with a value; given twice, the last one is kept.
  void AddValue(const char* name, const char* valueName, std::string description, std::string& value);
  // An option that may be repeated: every value, in the order given.
  void AddValues(const char* name, const char* valueName, std::string description, std::vector<std::string>& values);
  // An option with a value that `take` checks and keeps, once the whole
  // line is read and only the last one given (as AddValue keeps it).
  void AddChecked(const char* name, const char* valueName, std::string description, Take take);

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
  std::size_t Count(const char* name) const;

  // The help, as --help prints it.
  std::string Help() const;

 private:
  struct Option {
    const char* name = "";   // "--vars"
    char shortName = 0;      // 'h' for -h
    const char* valueName = "";  // "FILE" in the help; "" for a flag
    std::string description;
    std::size_t group = 0;   // in groups_
    bool* on = nullptr;      // a flag's
    Take take;               // a value's
    bool repeatable = false;
    std::vector<std::string> given;  // what this line gave, in its order
  };

  Option& Add(const char* name, const char* valueName, std::string description);
  const Option* Find(const char* word, std::size_t length) const;
  const Option* Find(const char* word) const { return Find(word, std::strlen(word)); }

  std::string verb_, usage_, description_, footer_;
  std::size_t width_;
  std::vector<std::string> groups_{"options"};  // the help's headings, in the order they appear
  std::size_t group_ = 0;
  std::vector<Option> options_;
  std::vector<std::size_t> order_;  // the options given, by index, in the line's order
};

// --images DIR, the same in every verb that loads driver images.
void AddImagesOption(VerbCommandLine& line, std::string& images);

}  // namespace fwhost
