// What the fwhost tests share: the command run as its main runs it, a table
// of usage cases, a number field of a JSON result, and a fixture whose files
// go when the test ends.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/DnsmasqNetwork.h"
#include "testing/Tgtd.h"
#include "tools/fwhost/Fwhost.h"

namespace fwhost_test {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome Fwhost(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = fwhost::Main(args, out, err);
  return {status, out.str(), err.str()};
}

// A number field of the JSON result, -1 when the result has none.
inline double Field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  std::size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + key.size(), nullptr);
}

// A tgtd on the server's side of a DHCP test network, listening on
// `address` (the server's own, or a VLAN's) at the well-known port.
inline hosted::testing::TgtdOptions TgtdOnServerSide(const testing_support::DhcpTestNetwork& network,
                                                     const std::string& address) {
  hosted::testing::TgtdOptions options;
  options.netns = network.ServerLink().netns;
  options.address = address;
  options.port = 3260;
  return options;
}

// A fwhost setup script that saves, in the iSCSI form, a port that takes
// its addresses and its target from DHCP. PORT is the port as the form
// names it: 00-11-22-AA-BB-CC, and 00-11-22-AA-BB-CC\0064 for its VLAN
// 100, whose backslash the script must quote.
inline std::string IscsiFormDhcpScript(const std::string& initiator, std::string port) {
  for (std::size_t at = port.find('\\'); at != std::string::npos; at = port.find('\\', at + 2)) port.insert(at, 1, '\\');
  return "select \"iSCSI Configuration\"\n"
         "set \"iSCSI Initiator Name\" = " + initiator + "\n"
         "select \"Port " + port + "\"\n"
         "set \"Enable iSCSI\" = 1\n"
         "set \"Enable DHCP\" = 1\n"
         "set \"Get target info via DHCP\" = 1\n"
         "select \"Save Changes\"\n";
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* text;  // in the output (status 0) or the errors
};

inline void ExpectUsage(std::initializer_list<UsageCase> cases) {
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Fwhost(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

// Files named after the process, so parallel test programs never share one.
class FwhostFilesTest : public ::testing::Test {
 protected:
  explicit FwhostFilesTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
  }
  std::string File(const std::string& text, const std::string& suffix) {
    const std::string name =
        "/tmp/" + prefix_ + std::to_string(getpid()) + "_" + std::to_string(files_.size()) + suffix;
    std::ofstream(name) << text;
    files_.push_back(name);
    return name;
  }

 private:
  std::string prefix_;
  std::vector<std::string> files_;
};

}  // namespace fwhost_test
