// The verbs' command-line reader on a line of its own: the help's layout
// from the table, and what each kind of option keeps of the words given.
#include "tools/fwhost/VerbCommandLine.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using fwhost::VerbCommandLine;

// The table keeps references to these members and the check captures this, so a Line has to stay
// where it was built; a copy's options would still write into the original.
struct Line {
  VerbCommandLine line{"demo", "usage: fwhost demo [--file FILE] [--n N] [--json]", "Does a demo.",
                       "Exit status: 0 done, 2 usage.", 16};
  bool json = false;
  std::string file;
  std::vector<std::string> drivers;
  std::vector<std::string> checked;  // every value the check saw
  Line() {
    line.AddValue("--file", "FILE", "a file", file);
    // The newline inside the text checks that a continued description is indented to column 16 as
    // well.
    line.AddChecked("--n", "N", "a number,\nat most 9", [this](const std::string& v) -> std::string {
      checked.push_back(v);
      // The size test comes first, so an empty value is refused before v[0] is looked at; the
      // empty string returned for a digit means the value was taken.
      return v.size() == 1 && v[0] >= '0' && v[0] <= '9' ? "" : "--n is a digit, not '" + v + "'";
    });
    line.AddFlag("--json", json, "one JSON object");
    line.SetGroup("more");
    line.AddValues("--driver", "FILE", "a further one (may be repeated)", drivers);
    // Two spaces, the name and VALUE make 23 characters, past column 16, so the text moves to the
    // next line; "--driver FILE" makes 15 and just fits. It writes to the same string as --file.
    line.AddValue("--a-long-option", "VALUE", "its text on the next line", file);
    // Going back to the first heading must not open a second "options:" block in the help.
    line.SetGroup("options");
  }
  int Parse(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    args.insert(args.begin(), "demo");
    std::ostringstream o, e;
    const int status = line.Parse(args, o, e);
    if (out != nullptr) *out = o.str();
    if (err != nullptr) *err = e.str();
    return status;
  }
};

TEST(VerbCommandLine, HelpListsTheTableByGroupAtTheColumn) {
  Line l;
  std::string out;
  EXPECT_EQ(l.Parse({"--help"}, &out), 0);
  EXPECT_EQ(out,
            "usage: fwhost demo [--file FILE] [--n N] [--json]\n"
            "\n"
            "Does a demo.\n"
            "\n"
            "options:\n"
            "  --file FILE   a file\n"
            "  --n N         a number,\n"
            "                at most 9\n"
            "  --json        one JSON object\n"
            "  -h,--help     this help\n"
            "\n"
            "more:\n"
            "  --driver FILE a further one (may be repeated)\n"
            "  --a-long-option VALUE\n"
            "                its text on the next line\n"
            "\n"
            "Exit status: 0 done, 2 usage.\n");
}

TEST(VerbCommandLine, EachKindOfOptionKeepsWhatItShould) {
  Line l;
  // The words cover the edge cases: "x" is replaced by "5" before any check runs, "--file=b=c"
  // splits at its first "=", "--json=" with nothing after it still counts as the flag, and "-x"
  // after --driver is a value.
  EXPECT_EQ(l.Parse({"--n", "x", "--file", "a", "--driver=one", "--n", "5", "--file=b=c", "--json=", "--driver",
                     "-x", "--json"}),
            -1);
  EXPECT_EQ(l.file, "b=c");
  EXPECT_EQ(l.checked, std::vector<std::string>{"5"}) << "the last value only, checked once";
  EXPECT_EQ(l.drivers, (std::vector<std::string>{"one", "-x"}));
  EXPECT_TRUE(l.json);
  EXPECT_EQ(l.line.Count("--n"), 2u);
  EXPECT_EQ(l.line.Count("--json"), 2u);
  EXPECT_EQ(l.line.Count("--help"), 0u);
  // The order of the command line decides, not that of the list: --file is given before --json=.
  EXPECT_EQ(l.line.FirstGiven({"--json", "--file"}), "--file");
  EXPECT_EQ(l.line.FirstGiven({"--help", "--a-long-option"}), "");
}

TEST(VerbCommandLine, ACheckSaysWhyInItsOwnWords) {
  Line l;
  std::string err;
  // Only the last --n is checked, so the good "5" does not help, and its refusal is the one line
  // reported although "stray" follows.
  EXPECT_EQ(l.Parse({"--n", "5", "--n", "55", "stray"}, nullptr, &err), 2);
  EXPECT_EQ(err, "fwhost demo: --n is a digit, not '55' (see fwhost demo --help)\n");
  EXPECT_EQ(l.Parse({"--file", "--", "--", "--n", "5"}, nullptr, &err), 2);
  EXPECT_EQ(l.file, "--") << "a value may be --; the next -- ends the options";
  EXPECT_EQ(err, "fwhost demo: unknown option --n (see fwhost demo --help)\n");
}

}  // namespace
