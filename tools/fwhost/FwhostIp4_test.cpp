// fwhost ip4 as the command runs it: usage errors, a port without any
// answer, a static record saved by a scripted setup session on the same
// variable file, and a lease from dnsmasq in network namespaces.
#include "tools/fwhost/FwhostIp4.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/DnsmasqNetwork.h"
#include "testing/WaitCost.h"
#include "tools/fwhost/FwhostTestSupport.h"

namespace {

using fwhost_test::Fwhost;
using fwhost_test::Outcome;

// The prefix goes into the names of the files a test creates, which the base class removes in
// TearDown.
class FwhostIp4 : public fwhost_test::FwhostFilesTest {
 protected:
  FwhostIp4() : FwhostFilesTest("fwhost_ip4_") {}
};

TEST_F(FwhostIp4, UsageErrors) {
  // The text of each case is looked for in the output when the expected status is 0, and in the
  // errors otherwise.
  fwhost_test::ExpectUsage({
      {"help", {"ip4", "--help"}, 0, "--dhcp IFACE"},
      {"listed among the verbs", {"--help"}, 0, "ip4       the IPv4 configuration"},
      {"port out of range", {"ip4", "--port", "16"}, 2, "--port wants a number from 0 to 15, not '16'"},
      {"unknown option", {"ip4", "--colour"}, 2, "fwhost ip4: unknown option --colour"},
      {"option without value", {"ip4", "--vars"}, 2, "--vars needs a value"},
  });
}

// The DHCP retransmissions that nobody answers are waited out without
// spinning a core.
TEST_F(FwhostIp4, APortWithoutRecordOrServerFailsWithOneLine) {
  // CPU time of this thread, not elapsed time: a wait that polled in a tight loop would use far
  // more than 0.2 seconds, however long the retransmissions take.
  const double cpuStart = hosted::testing::ThreadCpuSeconds();
  const Outcome r = Fwhost({"ip4", "--port", "1", "--json"});
  EXPECT_LT(hosted::testing::ThreadCpuSeconds() - cpuStart, 0.2);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fwhost ip4: port 1 could not be configured: no DHCP server answered (EFI_TIMEOUT)\n");
  EXPECT_EQ(r.out,
            "{\"ok\":false,\"error\":{\"status\":\"EFI_TIMEOUT\",\"message\":\"port 1 could not be configured: no DHCP "
            "server answered (EFI_TIMEOUT)\"},\"port\":1,\"accountClean\":true}\n");
}

// The form, driven as a person would, stores what ip4 then reports.
TEST_F(FwhostIp4, TheStaticAddressSavedInSetupIsWhatThePortGets) {
  // File creates the file empty. Removing it lets setup start without any store, while the name
  // stays on the list for TearDown.
  const std::string vars = File("", ".vars");
  std::remove(vars.c_str());
  // The first address must be refused, and its message has to be dismissed with Enter before the
  // script can enter the address that is kept.
  const std::string script = File(
      "select \"IPv4 Network Configuration\"\n"
      "set Configured = 1\n"
      "set \"Local IP Address\" = 10.255.255.255\n"
      "expect \"Invalid IP address!\"\n"
      "press Enter\n"
      "set \"Local IP Address\" = 192.168.1.10\n"
      "set \"Local NetMask\" = 255.255.255.0\n"
      "set \"Local Gateway\" = 192.168.1.1\n"
      "select \"Save Changes and Exit\"\n",
      ".script");
  Outcome r = Fwhost({"setup", "--vars", vars, "--script", script});
  ASSERT_EQ(r.status, 0) << r.err;

  // The variable file is all that links this run to the setup session; each run builds a machine
  // of its own.
  r = Fwhost({"ip4", "--vars", vars});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "port 0: 192.168.1.10 mask 255.255.255.0 gateway 192.168.1.1 (static)\n"
            "  route 192.168.1.0 mask 255.255.255.0 via 0.0.0.0\n"
            "  route 0.0.0.0 mask 0.0.0.0 via 192.168.1.1\n");
  // A second run on the same file must give the same configuration, so reading the record did not
  // use it up or change it.
  r = Fwhost({"ip4", "--vars", vars, "--json"});
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"port\":0,\"address\":\"192.168.1.10\",\"mask\":\"255.255.255.0\",\"gateway\":\"192.168.1.1\","
            "\"origin\":\"static\",\"routes\":[{\"subnet\":\"192.168.1.0\",\"mask\":\"255.255.255.0\",\"gateway\":"
            "\"0.0.0.0\"},{\"subnet\":\"0.0.0.0\",\"mask\":\"0.0.0.0\",\"gateway\":\"192.168.1.1\"}],"
            "\"accountClean\":true}\n");
  std::remove(vars.c_str());
}

TEST_F(FwhostIp4, ALeaseFromDnsmasqIsReportedAsDhcp) {
  testing_support::DhcpTestNetwork network;
  // Without network namespaces the test cannot run on this host, which is a skip and not a
  // failure.
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  // DHCP option 3 is the router, which has to come back as the gateway and as the default route.
  ASSERT_TRUE(network.StartDnsmasq({"--dhcp-option=3,10.77.0.1"})) << network.DnsmasqLog();
  const hosted::HostLink link = network.ClientLink();
  // Takes the name after the last slash of a path. Without a slash, rfind gives npos, adding 1
  // wraps it to 0, and the whole string is kept.
  const std::string netns = link.netns.substr(link.netns.rfind('/') + 1);
  const Outcome r = Fwhost({"ip4", "--dhcp", link.interface + "@" + netns});
  EXPECT_EQ(r.status, 0) << r.err << network.DnsmasqLog();
  EXPECT_EQ(r.out.rfind("port 0: 10.77.0.5", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" mask 255.255.255.0 gateway 10.77.0.1 (dhcp)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  route 0.0.0.0 mask 0.0.0.0 via 10.77.0.1\n"), std::string::npos) << r.out;
}

}  // namespace
