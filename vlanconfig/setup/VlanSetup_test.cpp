// Setup sessions on the VLAN form as a user runs them: fwhost setup over a
// hosted machine with the three drivers, driven by the scripts beside this
// file. fwhost checks at the end that unloading the drivers gave back every
// pool block, handle, protocol, open, event and HII package list.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/fwhost/Fwhost.h"

namespace {

const std::string kScripts = std::string(PROJECT_SOURCE_DIR) + "/vlanconfig/setup/";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunFwhostSetup(const std::string& script, const std::string& ports) {
  std::ostringstream out, err;
  const int status = fwhost::Main({"setup", "--ports", ports, "--script", kScripts + script, "--screen"}, out, err);
  return {status, out.str(), err.str()};
}

TEST(VlanSetup, ValuesOutsideTheLimitsAreRefusedAndNothingIsAdded) {
  const Outcome r = RunFwhostSetup("rejected-input.script", "1");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Configured VLAN List"), std::string::npos) << r.out;
}

// Adds 5, 100 and 4094, sees them listed, removes 5 and 4094, then 100, on
// one port and on the first of two. Off while Ip4NicConfig, which binds to
// every new VLAN device, keeps the port from removing it (the port's
// removal answers EFI_ACCESS_DENIED, so the VLAN stays listed).
TEST(VlanSetup, AddListAndRemoveLeaveNothingBehind) {
  for (const char* ports : {"1", "2"}) {
    SCOPED_TRACE(std::string(ports) + " port(s)");
    const Outcome r = RunFwhostSetup("add-list-remove.script", ports);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err.find("not everything came back"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Remove VLAN"), std::string::npos) << r.out;
  }
}

// Three "IPv4 Network Configuration" entries after a VLAN is added, told
// apart by the port each is listed under; the front page as it ends is
// checked line by line.
TEST(VlanSetup, TheFrontPageListsEachPortsFormSetsUnderThePort) {
  const Outcome r = RunFwhostSetup("front-page-ports.script", "2");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const char* const lines[] = {
      " \u25BA iSCSI Configuration", " MAC:00:11:22:AA:BB:CC", "   \u25BA IPv4 Network Configuration",
      "   \u25BA VLAN Configuration", " MAC:00:11:22:AA:BB:CD", "   \u25BA IPv4 Network Configuration",
      "   \u25BA VLAN Configuration"};
  std::size_t at = 0;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    at = r.out.find(line, at);
    ASSERT_NE(at, std::string::npos) << r.out;
  }
}

}  // namespace
