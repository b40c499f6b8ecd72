#include "tools/fwhost/VerbCommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace fwhost {
namespace {

// getopt_long returns an option's index in the table plus this, above
// every character a short option could be.
constexpr int kIndexBase = 0x100;

// Keeps the first reason of its kind: the line reports the first it met.
void First(std::string& slot, const std::string& why) {
  if (slot.empty()) slot = why;
}

}  // namespace

VerbCommandLine::VerbCommandLine(std::string verb, std::string usage, std::string description, std::string footer,
                                 std::size_t width)
    : verb_(std::move(verb)),
      usage_(std::move(usage)),
      description_(std::move(description)),
      footer_(std::move(footer)),
      width_(width) {
  options_.reserve(24);  // the most a verb has, with --help
}

void VerbCommandLine::SetGroup(const std::string& heading) {
  for (group_ = 0; group_ < groups_.size(); ++group_) {
    if (groups_[group_] == heading) return;
  }
  groups_.push_back(heading);
}

VerbCommandLine::Option& VerbCommandLine::Add(const char* name, const char* valueName, std::string description) {
  Option& o = options_.emplace_back();
  o.name = name;
  o.valueName = valueName;
  o.description = std::move(description);
  o.group = group_;
  return o;
}

void VerbCommandLine::AddFlag(const char* name, bool& on, std::string description) {
  Add(name, "", std::move(description)).on = &on;
}

void VerbCommandLine::AddValue(const char* name, const char* valueName, std::string description,
                               std::string& value) {
  AddChecked(name, valueName, std::move(description), [&value](const std::string& v) {
    value = v;
    return std::string();
  });
}

void VerbCommandLine::AddValues(const char* name, const char* valueName, std::string description,
                                std::vector<std::string>& values) {
  AddChecked(name, valueName, std::move(description), [&values](const std::string& v) {
    values.push_back(v);
    return std::string();
  });
  options_.back().repeatable = true;
}

void VerbCommandLine::AddChecked(const char* name, const char* valueName, std::string description, Take take) {
  Add(name, valueName, std::move(description)).take = std::move(take);
}

const VerbCommandLine::Option* VerbCommandLine::Find(const char* word, std::size_t length) const {
  for (const Option& o : options_) {
    if ((std::strlen(o.name) == length && std::memcmp(word, o.name, length) == 0) ||
        (o.shortName != 0 && length == 2 && word[0] == '-' && word[1] == o.shortName)) {
      return &o;
    }
  }
  return nullptr;
}

int VerbCommandLine::Usage(std::ostream& err, const std::string& why) const {
  err << "fwhost " << verb_ << ": " << why << " (see fwhost " << verb_ << " --help)\n";
  return 2;
}

int VerbCommandLine::Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Listed after the verb's own options.
  if (Find("--help") == nullptr) {
    const std::size_t group = group_;
    group_ = 0;
    Add("--help", "", "this help").shortName = 'h';
    group_ = group;
  }
  std::vector<option> longOptions;
  longOptions.reserve(options_.size() + 1);
  // '-': every word in its place, a stray one returned as such (so an
  // option after it is still read); ':': a missing value told apart from
  // an unknown option.
  std::string shortOptions = "-:";
  for (std::size_t i = 0; i < options_.size(); ++i) {
    Option& o = options_[i];
    o.given.clear();
    // A flag takes an optional value only so that "--json=maybe" reaches
    // this reader, which refuses it in its own words.
    const bool flag = o.take == nullptr;
    longOptions.push_back({o.name + 2, flag ? optional_argument : required_argument, nullptr,
                           kIndexBase + int(i)});
    if (o.shortName != 0) shortOptions += o.shortName;
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  order_.clear();

  // getopt_long reorders no word ('-') and writes into none.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  if (args.empty()) argv.push_back(const_cast<char*>(verb_.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int argc = int(argv.size() - 1);

  // The reasons, by what the line reports first: a value left out before
  // another option or left empty; a value at the end missing or one given
  // to a flag; then the values' own checks; then unknown options and stray
  // arguments. Whoever asked for the help gets it, whatever else the line
  // holds.
  std::string missing, misuse, unknown;
  bool help = false;
  int skipWord = -1;
  // The tests run many command lines in one process: 0 makes glibc start
  // afresh, its state of a cluster of short options too.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int word = optind == 0 ? 1 : optind;
    const int c = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    // The rest of a cluster of short options with an unknown one in it.
    if (word == skipWord) continue;
    const std::string_view w = word < argc ? argv[std::size_t(word)] : "";
    if (c == 1) {
      First(unknown, "unexpected argument '" + std::string(optarg) + "'");
      continue;
    }
    std::size_t index = 0;
    if (w.rfind("--", 0) != 0) {
      // A cluster of short options, "-h" or "-hh".
      if (c == '?' || c == ':') {
        First(unknown, "unknown option " + std::string(w));
        skipWord = word;
        continue;
      }
      for (std::size_t i = 0; i < options_.size(); ++i) {
        if (options_[i].shortName == c) index = i;
      }
    } else {
      if (c == '?') {  // no such option, or a prefix of several
        First(unknown, "unknown option " + std::string(w));
        continue;
      }
      index = std::size_t((c == ':' ? optopt : c) - kIndexBase);
      const bool inline_ = w.find('=') != std::string_view::npos;
      // getopt_long takes a unique prefix for the option; this line does
      // not: a user who wrote "--tar" may not have meant --target. The
      // word after it, taken for its value, is read again as itself.
      if (w.substr(0, w.find('=')) != options_[index].name) {
        First(unknown, "unknown option " + std::string(w));
        if (c != ':' && options_[index].take != nullptr && !inline_) optind = word + 1;
        continue;
      }
      if (c == ':') {
        First(misuse, options_[index].name + std::string(" needs a value"));
        continue;
      }
    }
    Option& o = options_[index];
    if (o.take == nullptr) {
      if (optarg != nullptr && *optarg != '\0') {
        First(misuse, o.name + std::string(" takes no value"));
        continue;
      }
      if (o.on == nullptr) help = true;
    } else {
      const std::string_view value = optarg;
      const bool inline_ = w.find('=') != std::string_view::npos;
      // getopt_long gives an option that needs a value whatever follows
      // it, another option too: "--vars --json" would keep the store in a
      // file named "--json" and say nothing. The user left the value out.
      const Option* next = inline_ ? nullptr : Find(value.data(), std::min(value.find('='), value.size()));
      if ((inline_ && value.empty()) || next != nullptr) {
        First(missing, o.name + std::string(" needs a value"));
        if (next != nullptr && next->shortName == 'h' && (value == "--help" || value == "-h")) help = true;
        continue;
      }
      o.given.emplace_back(value);
    }
    if (o.take == nullptr) o.given.emplace_back();
    order_.push_back(index);
  }
  for (int i = optind; i < argc; ++i) {
    const std::string w = argv[std::size_t(i)];
    if (w == "--") continue;
    First(unknown, w.size() > 1 && w[0] == '-' ? "unknown option " + w : "unexpected argument '" + w + "'");
  }

  if (help) {
    out << Help();
    return 0;
  }
  if (!missing.empty()) return Usage(err, missing);
  if (!misuse.empty()) return Usage(err, misuse);
  for (Option& o : options_) {
    if (o.given.empty()) continue;
    if (o.on != nullptr) *o.on = true;
    if (o.take == nullptr) continue;
    if (o.repeatable) {
      for (const std::string& v : o.given) {
        const std::string why = o.take(v);
        if (!why.empty()) return Usage(err, why);
      }
    } else if (const std::string why = o.take(o.given.back()); !why.empty()) {
      return Usage(err, why);
    }
  }
  if (!unknown.empty()) return Usage(err, unknown);
  return -1;
}

std::string VerbCommandLine::FirstGiven(std::initializer_list<const char*> names) const {
  for (std::size_t index : order_) {
    for (const char* name : names) {
      if (std::strcmp(options_[index].name, name) == 0) return name;
    }
  }
  return "";
}

std::size_t VerbCommandLine::Count(const char* name) const {
  const Option* o = Find(name);
  return o == nullptr ? 0 : o->given.size();
}

std::string VerbCommandLine::Help() const {
  // The usage lines first, as a Linux tool's help starts, then what the
  // verb does, its options by group (in the order each group first
  // appears) and the footer.
  std::string help = usage_ + "\n";
  if (!description_.empty()) help += "\n" + description_ + "\n";
  const std::string indent(width_, ' ');
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    bool listed = false;
    for (const Option& o : options_) {
      if (o.group != g) continue;
      if (!listed) help += "\n" + groups_[g] + ":\n";
      listed = true;
      std::string left = "  ";
      if (o.shortName != 0) left += std::string("-") + o.shortName + ",";
      left += o.name;
      if (*o.valueName != '\0') left += std::string(" ") + o.valueName;
      // A name as wide as the column puts its description on the next line.
      help += left.size() >= width_ ? left + "\n" + indent : left + std::string(width_ - left.size(), ' ');
      for (char ch : o.description) {
        help += ch;
        if (ch == '\n') help += indent;
      }
      help += "\n";
    }
  }
  if (!footer_.empty()) help += "\n" + footer_ + "\n";
  return help;
}

void AddImagesOption(VerbCommandLine& line, std::string& images) {
  line.AddValue("--images", "DIR",
                "the driver images: NAME.efi or NAME.so (default: $DRIVER_IMAGE_DIR,\n"
                "else the build's images-host)",
                images);
}

}  // namespace fwhost
