// One verb's command line, read the same way in every verb: options
// through CLI11, --help from its formatter (the verb's usage lines, what it
// does, its options, then what follows them), and every usage error as
// one line on stderr,
//   fwhost VERB: REASON (see fwhost VERB --help)
// with exit status 2.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace fwhost {

class VerbCommandLine {
 public:
  // `usage`: the usage lines ("usage: fwhost VERB ..."); `description`:
  // what the verb does; `footer`: what follows the options (keys, exit
  // statuses); `width`: the column the options' descriptions start at.
  VerbCommandLine(std::string verb, std::string usage, std::string description, std::string footer,
                  std::size_t width);

  CLI::App& App() { return app_; }
  const std::string& Verb() const { return verb_; }

  // Reads args (args[0] is the verb). Returns -1 when the verb goes on, 0
  // when it printed the help on out, 2 after a usage error's line on err.
  int Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // A usage error found after reading, as Parse reports its own: the one
  // line on err, and 2.
  int Usage(std::ostream& err, const std::string& why) const;

  // The first of `names` the command line gave, in its order; empty when
  // it gave none of them.
  std::string FirstGiven(std::initializer_list<const char*> names) const;

 private:
  std::string verb_;
  CLI::App app_;
};

// An option with a value that `take` checks and keeps: it returns why the
// value is wrong (the whole reason, naming the option where that helps),
// or "" when it took it. `value` is the value's name in the help.
CLI::Option* AddChecked(CLI::App& app, const std::string& name, const std::string& value,
                        const std::string& description, std::function<std::string(const std::string&)> take);

// --images DIR, the same in every verb that loads driver images.
CLI::Option* AddImagesOption(CLI::App& app, std::string& images);

}  // namespace fwhost
