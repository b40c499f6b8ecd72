// Every verb's --json, on success and on failure, read back and held to the
// one shape: one object on one line, "ok", "error" {"status", "message"}
// exactly when it failed, numbers as numbers, a target as {"address",
// "port", "name", "lun"}.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "testing/IscsiTestTarget.h"
#include "tools/fwhost/FwhostTestSupport.h"

namespace {

using fwhost_test::Fwhost;
using fwhost_test::Outcome;
using nlohmann::json;

// A text of digits only is a number written as text, which the shape
// forbids. The boot table's records and INQUIRY's strings are exempt: they
// are text by nature (a LUN such as 0001000000000000, a revision "0001").
void ExpectNoNumberAsText(const json& value, const std::string& where) {
  // An empty string passes, while "3260" or "0" fails. The where text grows as the walk goes down,
  // so a failure under a target reads .target.port and names the field at fault.
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    EXPECT_FALSE(!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) << where << " = \"" << s << "\"";
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // The exemption goes by key at whatever depth it appears, and it skips the whole subtree
      // below that key, not just the strings directly in it.
      if (k != "ibft" && k != "inquiry") ExpectNoNumberAsText(v, where + "." + k);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) ExpectNoNumberAsText(v, where + "[]");
  }
}

// The ASSERT checks come before the accesses they guard, since operator[] on a const json needs
// the key to be there. A failed ASSERT leaves this helper only, so the caller's loop goes on to
// its next row.
void ExpectShape(const Outcome& r, bool ok) {
  ASSERT_EQ(r.status == 0, ok) << r.err << r.out;
  ASSERT_FALSE(r.out.empty()) << "one JSON object, also on failure: " << r.err;
  // The first newline must also be the last byte, which covers a missing newline, a second line
  // and trailing text at once. For "{}\n" the size is 3 and the newline is found at 2.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  // With exceptions turned off, text that does not parse gives a discarded value, and that is not
  // an object, so the next check reports it with the output.
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  ASSERT_TRUE(j.contains("ok") && j["ok"].is_boolean()) << r.out;
  EXPECT_EQ(j["ok"].get<bool>(), ok) << r.out;
  if (ok) {
    EXPECT_FALSE(j.contains("error")) << r.out;
  } else {
    ASSERT_TRUE(j.contains("error") && j["error"].is_object()) << r.out;
    const json& e = j["error"];
    // The exact size catches a further key that the two contains checks below would let through.
    EXPECT_EQ(e.size(), 2u) << r.out;
    ASSERT_TRUE(e.contains("status") && e["status"].is_string()) << r.out;
    // The whole status has to match here, whereas WithJsonReport only searches its message for
    // such a name.
    EXPECT_TRUE(std::regex_match(e["status"].get<std::string>(), std::regex("EFI_[A-Z0-9_]+"))) << r.out;
    ASSERT_TRUE(e.contains("message") && e["message"].is_string()) << r.out;
    const std::string message = e["message"].get<std::string>();
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find('\n'), std::string::npos);
    // The message is compared after JSON decoding, so quotes and control characters must survive
    // the escaping. It is a part of the line, not all of it, because LastLine takes off the verb's
    // prefix.
    EXPECT_NE(r.err.find(message), std::string::npos) << "the line on stderr: " << r.err;
  }
  if (j.contains("target")) {
    const json& t = j["target"];
    ASSERT_TRUE(t.is_object()) << r.out;
    EXPECT_EQ(t.size(), 4u) << r.out;
    EXPECT_TRUE(t["address"].is_string() && t["name"].is_string()) << r.out;
    // The parser stores a non-negative integer as unsigned, so a port written as "3260", 3260.0 or
    // -1 fails here.
    EXPECT_TRUE(t["port"].is_number_unsigned() && t["lun"].is_number_unsigned()) << r.out;
  }
  ExpectNoNumberAsText(j, "");
}

class FwhostJsonShape : public fwhost_test::FwhostFilesTest {
 protected:
  FwhostJsonShape() : FwhostFilesTest("fwhost_json_test_") {}
};

TEST_F(FwhostJsonShape, EveryVerbOnSuccessAndOnFailure) {
  hosted::testing::IscsiTargetConfig config;
  config.blockCount = 2048;
  hosted::testing::IscsiTestTarget target(config);
  ASSERT_TRUE(target.Ok());
  const std::string url = "iscsi://127.0.0.1:" + std::to_string(target.Port()) + "/" + target.TargetName() + "/0";
  // Port 1 on the loopback address is expected to have no listener, so the login fails without a
  // second target.
  const std::string refused = "iscsi://127.0.0.1:1/" + target.TargetName() + "/0";
  const std::string vars = File("", ".vars");
  // Only the path is wanted: the setup row is to start without a variable file and create it
  // itself.
  std::remove(vars.c_str());
  const std::string ip4Script = File(
      "select \"IPv4 Network Configuration\"\n"
      "set Configured = 1\n"
      "set \"Local IP Address\" = 192.168.1.10\n"
      "set \"Local NetMask\" = 255.255.255.0\n"
      "select \"Save Changes and Exit\"\n",
      ".script");
  const std::string failing = File("expect \"Nothing of the sort\"\n", ".script");

  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool ok;
  };
  // The rows run in order and share state: the ip4 row reads the variable file that the earlier
  // setup row saved, so it must stay after it.
  const Row rows[] = {
      {"drivers", {"drivers", "--json"}, true},
      {"drivers without images", {"drivers", "--images", "/nonexistent", "--json"}, false},
      // The reason, read back, is the line on stderr byte for byte.
      {"drivers, a path with a quote, a tab and a control character",
       {"drivers", "--images", "/nonexistent/\"a\tb\x01c", "--json"},
       false},
      {"setup", {"setup", "--vars", vars, "--script", ip4Script, "--json"}, true},
      {"setup, a failing line", {"setup", "--script", failing, "--json"}, false},
      {"setup, a usage error", {"setup", "--ports", "99", "--json"}, false},
      {"ip4 of what setup saved", {"ip4", "--vars", vars, "--json"}, true},
      {"ip4, a usage error", {"ip4", "--port", "99", "--json"}, false},
      {"iscsi-boot", {"iscsi-boot", "--target", url, "--json"}, true},
      {"iscsi-boot, refused", {"iscsi-boot", "--target", refused, "--json"}, false},
      {"iscsi-boot, a usage error", {"iscsi-boot", "--bogus", "--json"}, false},
      {"bench", {"bench", "--target", url, "--bs", "4K", "--seconds", "0.2", "--json"}, true},
      {"bench, refused", {"bench", "--target", refused, "--bs", "4K", "--seconds", "0.2", "--json"}, false},
      {"soak", {"soak", "--target", url, "--seconds", "0.5", "--json"}, true},
      {"soak, a usage error", {"soak", "--json"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectShape(Fwhost(row.args), row.ok);
  }
}

}  // namespace
