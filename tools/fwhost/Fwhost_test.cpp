// fwhost's verbs as the command runs them: help and usage errors, the
// drivers run, and setup sessions driven by scripts over the form test
// image, with the variable store kept across two machines.
#include "tools/fwhost/Fwhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/fwhost/FwhostTestSupport.h"
#include "tools/fwhost/Terminal.h"

namespace {

// The form test image, taken from the build tree. The setup tests hand it to --driver and then
// reach its form through the "Form Test" entry.
const std::string kFormImage = std::string(PROJECT_BUILD_DIR) + "/test-images/FormImage.so";

using fwhost_test::Fwhost;
using fwhost_test::Outcome;

// The setup tests call File(text, suffix) for the path of each script or variable store they hand
// to the verb.
class FwhostSetup : public fwhost_test::FwhostFilesTest {
 protected:
  FwhostSetup() : FwhostFilesTest("fwhost_test_") {}
};

// Each row is a label, a command line, the exit status and a piece of the text expected. Status 0
// goes with help and 2 with a usage error, so a row also shows which of two conflicting words
// wins: "--vars --help" gives the help instead of taking --help as FILE.
TEST(Fwhost, HelpAndUsageErrors) {
  // The "--ports 17 --ports 2" row shows that a repeated option is judged by its last value: 17
  // would be refused, yet the complaint is about the script. The stray-argument row shows that a
  // value's check is reported before an unexpected argument.
  fwhost_test::ExpectUsage({
      {"help", {"--help"}, 0, "verbs:"},
      {"setup help", {"setup", "--help"}, 0, "--script FILE"},
      {"setup help on the ports' entries", {"setup", "--help"}, 0, "\"MAC:00:11:22:AA:BB:CC VLAN 100\""},
      {"setup help on equal entries", {"setup", "--help"}, 0, "select \"IPv4 Network Configuration #2\""},
      {"drivers help", {"drivers", "--help"}, 0, "--images DIR"},
      {"help wins over a value refused", {"iscsi-boot", "--vlan", "0", "--help"}, 0, "usage: fwhost iscsi-boot"},
      {"help wins over an unknown option", {"soak", "--colour", "-h"}, 0, "usage: fwhost soak"},
      {"help wins over a flag given a value", {"drivers", "--json=maybe", "--help"}, 0, "usage: fwhost drivers"},
      {"help wins where a value was left out", {"iscsi-boot", "--vars", "--help"}, 0, "usage: fwhost iscsi-boot"},
      {"help wins after an abbreviation", {"iscsi-boot", "--tar", "--help"}, 0, "usage: fwhost iscsi-boot"},
      {"an abbreviation is no option", {"iscsi-boot", "--tar", "iscsi://127.0.0.1/iqn.2000-01.x:y/0"}, 2,
       "fwhost iscsi-boot: unknown option --tar (see"},
      {"an abbreviation with its value", {"iscsi-boot", "--tar=iscsi://127.0.0.1/iqn.2000-01.x:y/0"}, 2,
       "fwhost iscsi-boot: unknown option --tar=iscsi://127.0.0.1/iqn.2000-01.x:y/0 (see"},
      {"a prefix of two options", {"iscsi-boot", "--mu", "x"}, 2, "unknown option --mu (see"},
      {"a cluster with an unknown option", {"iscsi-boot", "-xh"}, 2, "unknown option -xh (see"},
      {"a cluster with the help", {"iscsi-boot", "-hx"}, 0, "usage: fwhost iscsi-boot"},
      {"a value's check before a stray argument", {"setup", "stray", "--ports", "17"}, 2, "not '17'"},
      {"the last value checked", {"setup", "--ports", "17", "--ports", "2", "--script", "/nonexistent/x"}, 2,
       "cannot read the script /nonexistent/x"},
      {"the word after -- is no option", {"drivers", "--", "--json"}, 2, "unknown option --json (see"},
      {"no verb", {}, 2, "usage: fwhost VERB"},
      {"unknown verb", {"boot"}, 2, "fwhost: unknown verb 'boot'"},
      {"unknown option", {"setup", "--colour"}, 2, "fwhost setup: unknown option --colour"},
      {"ports out of range", {"setup", "--ports", "17"}, 2, "--ports wants a number from 0 to 16, not '17'"},
      {"option without value", {"setup", "--script"}, 2, "--script needs a value"},
      {"unreadable script", {"setup", "--script", "/nonexistent/x"}, 2, "cannot read the script /nonexistent/x"},
      {"unwritable variable store", {"setup", "--vars", "/nonexistent/x.vars"}, 2,
       "fwhost setup: --vars /nonexistent/x.vars: cannot write there (No such file or directory)"},
  });
}

// The tests, as a user's shell never does, read many command lines in one
// process: each is read afresh, whatever the one before left unread.
TEST(Fwhost, EachCommandLineIsReadAfresh) {
  // Four ways for a reading to stop early: a refused value, a cluster of short options, an unknown
  // option with a word still to come, and an option whose value is missing.
  const std::vector<std::vector<std::string>> lines = {
      {"iscsi-boot", "--vlan", "0"}, {"iscsi-boot", "-xh"}, {"setup", "--colour", "stray"}, {"drivers", "--images"}};
  for (const std::vector<std::string>& line : lines) {
    SCOPED_TRACE(line.back());
    // The same line runs twice; anything the first reading left behind would show as a different
    // status or text in the second.
    const Outcome first = Fwhost(line);
    EXPECT_EQ(first.status, 2);
    const Outcome second = Fwhost(line);
    EXPECT_EQ(second.status, first.status);
    EXPECT_EQ(second.err, first.err);
    EXPECT_EQ(second.out, first.out);
    // Another verb's help in between shows that a refused line does not reach into the next verb's
    // reading either. Here rfind(text, 0) == 0 means "starts with".
    const Outcome help = Fwhost({"drivers", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: fwhost drivers ", 0), 0u) << help.out;
  }
}

// Every verb reads its command line the same way: the same line for an
// unknown option, a missing value, a flag given a value and a stray
// argument, the same exit statuses, the same JSON object for a usage error
// with --json, and --help from the same formatter.
TEST(Fwhost, EveryVerbReadsItsCommandLineAlike) {
  struct Verb {
    std::string name;
    std::string valueOption;  // one of the verb's options that takes a value
  };
  // The abbreviation rows below cut the last letter of the value option, so --images becomes
  // --image and --bs becomes --b. An option chosen here must not turn into another real option of
  // its verb when cut.
  const Verb verbs[] = {{"drivers", "--images"}, {"setup", "--vars"}, {"ip4", "--vars"},
                        {"iscsi-boot", "--vars"}, {"bench", "--bs"},   {"soak", "--target"}};
  for (const Verb& v : verbs) {
    SCOPED_TRACE(v.name);
    // The newline is part of the expected text, and stderr is compared whole, so a second line of
    // output would fail the test.
    const std::string see = " (see fwhost " + v.name + " --help)\n";
    struct Row {
      const char* name;
      std::vector<std::string> args;
      std::string line;
    };
    const Row rows[] = {
        {"an unknown option", {v.name, "--colour"}, "unknown option --colour"},
        {"an unknown short option", {v.name, "-x"}, "unknown option -x"},
        {"a missing value", {v.name, v.valueOption}, v.valueOption + " needs a value"},
        {"an empty value", {v.name, v.valueOption + "="}, v.valueOption + " needs a value"},
        {"a flag given a value", {v.name, "--json=maybe"}, "--json takes no value"},
        {"a stray argument", {v.name, "stray"}, "unexpected argument 'stray'"},
        {"an abbreviated option", {v.name, v.valueOption.substr(0, v.valueOption.size() - 1), "x"},
         "unknown option " + v.valueOption.substr(0, v.valueOption.size() - 1)},
        {"an abbreviated flag", {v.name, "--jso"}, "unknown option --jso"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Outcome r = Fwhost(row.args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "fwhost " + v.name + ": " + row.line + see);
      // args[0] is the verb and args[1] the word under test. This row asks for JSON by itself, so
      // neither the empty stdout nor the appended --json below fits it.
      if (row.args[1] == "--json=maybe") continue;  // JSON already
      EXPECT_EQ(r.out, "");
      // --json goes last, behind the faulty word, so the object has to appear even though the
      // error comes before the flag. In the missing-value row it also directly follows the option,
      // and must not be swallowed as its value.
      std::vector<std::string> json = row.args;
      json.push_back("--json");
      r = Fwhost(json);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "fwhost " + v.name + ": " + row.line + see);
      // With exceptions turned off a parse failure gives a discarded value, which is no object;
      // the ASSERT then stops before j is indexed.
      const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.out;
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
      // The default given to value() is the wrong answer on purpose: a missing "ok" reads as true
      // and fails.
      EXPECT_EQ(j.value("ok", true), false) << r.out;
      EXPECT_EQ(j["error"].value("status", ""), "EFI_INVALID_PARAMETER") << r.out;
      // The JSON message is the stderr line without its "fwhost VERB: " prefix and without the
      // newline, which is added back for the comparison.
      EXPECT_EQ(j["error"].value("message", "") + "\n", row.line + see) << r.out;
    }
    // Help stays plain text on stdout even when --json is given.
    for (const char* help : {"--help", "-h"}) {
      const Outcome r = Fwhost({v.name, help, "--json"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("usage: fwhost " + v.name + " ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("\noptions:\n"), std::string::npos) << r.out;
      // The two spaces in front and the one behind match the option's own row in the list, not a
      // mention inside a sentence or a longer option name.
      EXPECT_NE(r.out.find("  " + v.valueOption + " "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("  -h,--help "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nExit status: 0 "), std::string::npos) << r.out;
    }
  }
}

TEST(Fwhost, DriversVerbAsJson) {
  const Outcome r = Fwhost({"drivers", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // This compares raw text, so it also fixes the key order (ok, then bindings) and the absence of
  // spaces.
  EXPECT_EQ(r.out.rfind("{\"ok\":true,\"bindings\":[", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("IscsiInitiator.so"), std::string::npos);
}

// Text that is not UTF-8 (a path, a peer's string) still gives the one JSON
// object, with the bad bytes replaced, and the verb's own reason in it.
TEST(Fwhost, TextThatIsNotUtf8StillGivesTheJsonObject) {
  // The bytes FF and FE cannot occur in UTF-8. The directory does not exist, so the verb fails
  // with status 1 and has to quote the path in its message.
  const Outcome r = Fwhost({"drivers", "--images", "/nonexistent/\xff\xfe", "--json"});
  EXPECT_EQ(r.status, 1);
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["error"].value("status", ""), "EFI_NOT_FOUND") << r.out;
  // Each bad byte becomes one replacement character, EF BF BD in UTF-8, so two bytes give two of
  // them.
  EXPECT_EQ(j["error"].value("message", "").rfind("load /nonexistent/\xef\xbf\xbd\xef\xbf\xbd/", 0), 0u) << r.out;
}

// The two runs are separate machines that share nothing but the variable file, so a priority seen
// in the second can only have come through that file.
TEST_F(FwhostSetup, ScriptedSessionSavesIntoTheVariableFileForTheNextMachine) {
  const std::string vars = File("", ".vars");
  // Only the name is wanted: the first machine has to start from a store that does not exist yet.
  std::remove(vars.c_str());
  const std::string save = File(
      "# give the test form a priority and save it\n"
      "select \"Form Test\"\n"
      "set Priority = 6\n"
      "select \"Save Changes\"\n"
      "expect \"Status: saved\"\n",
      ".script");
  Outcome r = Fwhost({"setup", "--ports", "2", "--vars", vars, "--driver", kFormImage, "--script", save});
  // The second run makes no sense without the saved file, so a failure here ends the test.
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string look = File("select \"Form Test\"\nexpect \"[6]\"\n", ".script");
  r = Fwhost({"setup", "--vars", vars, "--driver", kFormImage, "--script", look, "--screen"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" Priority                       [6]"), std::string::npos) << r.out;
}

// --driver may be repeated: each image is loaded, in the order given.
TEST_F(FwhostSetup, EachDriverOptionLoadsAnImage) {
  const std::string script = File("expect Setup\n", ".script");
  // The first image has to load before the second is tried, so an error that starts with the
  // second path shows that both options were acted on, in order.
  const Outcome r =
      Fwhost({"setup", "--driver", kFormImage, "--driver", "/nonexistent/Second.so", "--script", script});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("fwhost setup: load /nonexistent/Second.so: EFI_", 0), 0u) << r.err;
}

TEST_F(FwhostSetup, FailingLineDumpsTheScreenAndFails) {
  const std::string script = File("select \"Form Test\"\nexpect \"Nothing of the sort\"\n", ".script");
  const Outcome r = Fwhost({"setup", "--driver", kFormImage, "--script", script, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(script + ":2: expected \"Nothing of the sort\" on the screen"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Turn the feature on."), std::string::npos) << "the screen follows";
  EXPECT_NE(r.out.find("\"passed\":false"), std::string::npos) << r.out;
  // "passed" speaks of the script and "accountClean" of the machine, so a failed expectation must
  // leave the second one true.
  EXPECT_NE(r.out.find("\"accountClean\":true"), std::string::npos) << r.out;
}

TEST_F(FwhostSetup, ScriptErrorsAndMissingImagesAreOneLine) {
  // A script that does not parse is a usage error with status 2, and the line number counts from
  // 1. An image that cannot be loaded, below, is a failure with status 1.
  const std::string bad = File("select Form\nwiggle\n", ".script");
  Outcome r = Fwhost({"setup", "--script", bad});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "fwhost setup: " + bad + ":2: unknown command 'wiggle'\n");

  const std::string ok = File("expect Setup\n", ".script");
  r = Fwhost({"setup", "--driver", "/nonexistent/Missing.so", "--script", ok});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("fwhost setup: load /nonexistent/Missing.so: EFI_", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(FwhostTerminal, EscapeSequencesBecomeKeys) {
  // `used` is the number of bytes the decoder should take from the front. For F10 the input has
  // six bytes and five are taken, which leaves the x for the next call; 0 means the sequence is
  // incomplete and more input is needed.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t used;
    UINT16 scan;
    CHAR16 unicode;
  };
  const Case cases[] = {
      {"up", "\x1b[A", 3, SCAN_UP, 0},
      {"down", "\x1b[B", 3, SCAN_DOWN, 0},
      {"f9", "\x1b[20~", 5, 0x13, 0},
      {"f10", "\x1b[21~x", 5, 0x14, 0},
      {"enter", "\r", 1, SCAN_NULL, CHAR_CARRIAGE_RETURN},
      {"backspace", "\x7f", 1, SCAN_NULL, CHAR_BACKSPACE},
      {"letter", "a", 1, SCAN_NULL, u'a'},
      {"utf-8", "\xc3\xa9", 2, SCAN_NULL, u'\u00e9'},
      {"esc then a key", "\x1bq", 1, SCAN_ESC, 0},
      {"cut sequence waits", "\x1b[2", 0, SCAN_NULL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_INPUT_KEY key{};
    // Starts as true so that the decoder has to clear it; a decoder that left it alone would fail
    // below.
    bool quit = true;
    EXPECT_EQ(fwhost::DecodeKey(c.bytes, key, quit), c.used);
    EXPECT_FALSE(quit);
    // Nothing was decoded, so there is no key to compare.
    if (c.used == 0) continue;
    EXPECT_EQ(key.ScanCode, c.scan);
    EXPECT_EQ(key.UnicodeChar, c.unicode);
  }
  EFI_INPUT_KEY key{};
  // Starts as false for the opposite check: byte 3, which a terminal sends for Ctrl-C, has to set
  // it and is consumed.
  bool quit = false;
  EXPECT_EQ(fwhost::DecodeKey("\x03", key, quit), 1u);
  EXPECT_TRUE(quit);
}

}  // namespace
