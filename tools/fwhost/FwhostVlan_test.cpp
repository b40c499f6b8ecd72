// A storage VLAN as a user sets one up: VLANs added in the VLAN form of
// fwhost setup are there again on the next run on the same variable file,
// and fwhost iscsi-boot --vlan boots over the VLAN device from dnsmasq and
// tgtd that are reachable on VLAN 100 only, with the VLAN in the boot table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/DnsmasqNetwork.h"
#include "testing/Tgtd.h"
#include "tools/fwhost/FwhostTestSupport.h"

namespace {

using fwhost_test::Fwhost;
using fwhost_test::Outcome;

class FwhostVlanTest : public fwhost_test::FwhostFilesTest {
 protected:
  FwhostVlanTest() : FwhostFilesTest("fwhost_vlan_test_") {}
  void SetUp() override { vars_ = File("", ".vars"), std::remove(vars_.c_str()); }

  Outcome Setup(const std::string& script) {
    return Fwhost({"setup", "--vars", vars_, "--script", File(script, ".script"), "--screen"});
  }

  std::string vars_;
};

TEST_F(FwhostVlanTest, VlansAddedInTheFormAreThereOnTheNextRun) {
  Outcome r = Setup(R"(
select "VLAN Configuration"
select "Enter Configuration Menu"
set "VLAN ID" = 100
set "Priority" = 3
select "Add VLAN"
set "VLAN ID" = 200
select "Add VLAN"
expect "  VLAN ID: 200, Priority:0"
)");
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  // The next run lists both, and the VLAN device is a port of its own on
  // the front page before anyone opens the VLAN form.
  r = Setup(R"(
expect " MAC:00:11:22:AA:BB:CC VLAN 100"
expect " MAC:00:11:22:AA:BB:CC VLAN 200"
select "VLAN Configuration"
select "Enter Configuration Menu"
expect "  VLAN ID: 100, Priority:3"
expect "  VLAN ID: 200, Priority:0"
set "VLAN ID: 200, Priority:0" = 1
select "Remove VLAN"
expect-not "VLAN ID: 200,"
)");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err.find("not everything came back"), std::string::npos) << r.err;

  // What was removed stays removed.
  r = Setup(R"(
expect " MAC:00:11:22:AA:BB:CC VLAN 100"
expect-not "VLAN 200"
)");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
}

TEST_F(FwhostVlanTest, VlanNeedsAHostInterfaceThatHasTheVlan) {
  fwhost_test::ExpectUsage({
      {"no VLAN id", {"iscsi-boot", "--vlan", "0", "--dhcp", "eth0"}, 2, "--vlan is a VLAN ID from 1 to 4094"},
      {"past 4094", {"iscsi-boot", "--vlan", "4095", "--dhcp", "eth0"}, 2, "--vlan is a VLAN ID from 1 to 4094"},
      {"without a host interface", {"iscsi-boot", "--vlan", "100"}, 2, "--vlan needs the port's host interface"},
      {"a static address and DHCP", {"iscsi-boot", "--local", "10.0.0.9/24", "--dhcp", "eth0"}, 2,
       "--local and --dhcp both give the port's address: --local with --link IFACE[@NETNS]"},
      {"two attachments", {"iscsi-boot", "--link", "eth0", "--dhcp", "eth0"}, 2,
       "--link and --dhcp both attach the port"},
  });
  testing_support::DhcpTestNetwork network;
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  const hosted::HostLink link = network.ClientLink();
  const Outcome r = Fwhost({"iscsi-boot", "--dhcp", link.interface + "@" + link.netns, "--target", "dhcp",
                            "--vlan", "300"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the host has no interface dcli.300 in " + link.netns + " for VLAN 300"), std::string::npos)
      << r.err;
}

// dnsmasq and tgtd serve only the VLAN's side of the network; the port's
// untagged link has no server at all. The VLAN comes from the VLAN form,
// kept in the variable file, and --vlan picks it.
TEST_F(FwhostVlanTest, ItBootsOverVlan100FromTheVlansDhcpAndTarget) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  testing_support::DhcpTestNetwork network;
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  ASSERT_TRUE(network.AddVlan(100)) << network.Reason();
  RecordProperty("vlan", network.VlanTagged() ? "802.1Q" : "veth pair under the VLAN's names");
  const std::string server = network.VlanServerAddress(100);
  hosted::testing::Tgtd tgtd(fwhost_test::TgtdOnServerSide(network, server));
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  std::vector<uint8_t> disk(8 * 512);
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i * 13 + (i >> 9));
  ASSERT_TRUE(tgtd.WriteBacking(0, disk));
  ASSERT_TRUE(network.StartDnsmasqOnVlan(100, {"--dhcp-option=17,iscsi:" + server + ":::1:" + tgtd.TargetName()}))
      << network.DnsmasqLog();

  Outcome r = Setup(R"(
select "VLAN Configuration"
select "Enter Configuration Menu"
set "VLAN ID" = 100
set "Priority" = 5
select "Add VLAN"
)");
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  const hosted::HostLink link = network.ClientLink();
  const std::string blocks = File("", ".bin");
  r = Fwhost({"iscsi-boot", "--vars", vars_, "--dhcp", link.interface + "@" + link.netns, "--target", "dhcp",
              "--vlan", "100", "--read", "0:8", "--out", blocks});
  ASSERT_EQ(r.status, 0) << r.err << network.DnsmasqLog();
  for (const std::string& says :
       {std::string("login       logged in"), std::string("/MAC(001122AABBCC,0x1)/Vlan(100)/IPv4(") + server,
        std::string("iface.vlan_id = 100"), std::string("iface.bootproto = DHCP"),
        std::string("iface.ipaddress = 10.78.0.5"), "node.conn[0].address = " + server,
        "node.name = " + tgtd.TargetName()}) {
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  }
  std::ifstream in(blocks, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), disk) << "the blocks are tgtd's";
  EXPECT_NE(network.Leases().find("10.78.0.5"), std::string::npos) << network.Leases();
  EXPECT_TRUE(network.ClientAddresses("dcli.100").empty()) << "the lease's address goes with the VLAN device";
  EXPECT_TRUE(network.ClientAddresses().empty()) << "nothing on the untagged link";

  // The boot used the kept VLAN and left it kept as the form saved it.
  r = Setup(R"(
select "VLAN Configuration"
select "Enter Configuration Menu"
expect "  VLAN ID: 100, Priority:5"
)");
  EXPECT_EQ(r.status, 0) << r.err << r.out;

  // iSCSI saved on the VLAN device's entry of the iSCSI form: the boot of
  // what was saved goes over VLAN 100 with no --vlan, as after a reboot.
  r = Setup(fwhost_test::IscsiFormDhcpScript("iqn.2026-12.test.vlan:initiator", "00-11-22-AA-BB-CC\\0064"));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  r = Fwhost({"iscsi-boot", "--vars", vars_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("saved the boot on the port's VLAN 100: attach the port with --link or --dhcp"), std::string::npos)
      << r.err;
  r = Fwhost({"iscsi-boot", "--vars", vars_, "--dhcp", link.interface + "@" + link.netns});
  ASSERT_EQ(r.status, 0) << r.err << network.DnsmasqLog();
  for (const std::string& says : {"from the DHCP root path on " + link.interface + ".100", std::string("/Vlan(100)/"),
                                  std::string("iface.vlan_id = 100"), "node.name = " + tgtd.TargetName()}) {
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  }
}

// A storage VLAN with static addresses, saved in the forms: the VLAN form
// keeps VLAN 200, the iSCSI form gives its device an address of its own and
// the target; the saved boot goes over the VLAN with no DHCP server at all.
TEST_F(FwhostVlanTest, AStaticAddressOnTheVlanSavedInTheFormsBoots) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  testing_support::DhcpTestNetwork network;
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  ASSERT_TRUE(network.AddVlan(200)) << network.Reason();
  const std::string server = network.VlanServerAddress(200);
  hosted::testing::Tgtd tgtd(fwhost_test::TgtdOnServerSide(network, server));
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  const std::string local = server.substr(0, server.rfind('.')) + ".9";

  Outcome r = Setup(R"(
select "VLAN Configuration"
select "Enter Configuration Menu"
set "VLAN ID" = 200
select "Add VLAN"
)");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  r = Setup("select \"iSCSI Configuration\"\n"
            "set \"iSCSI Initiator Name\" = iqn.2026-12.test.vlan:static\n"
            "select \"Port 00-11-22-AA-BB-CC\\\\00C8\"\n"
            "set \"Enable iSCSI\" = 1\n"
            "set \"Initiator IP Address\" = " + local + "\n"
            "set \"Initiator Subnet Mask\" = 255.255.255.0\n"
            "set \"Target Name\" = " + tgtd.TargetName() + "\n"
            "set \"Target IP Address\" = " + server + "\n"
            "set \"Boot LUN\" = 1\n"
            "select \"Save Changes\"\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  const hosted::HostLink link = network.ClientLink();
  r = Fwhost({"iscsi-boot", "--vars", vars_, "--link", link.interface + "@" + link.netns});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& says : {tgtd.TargetName() + " on " + server + ":3260 over VLAN 200", std::string("/Vlan(200)/"),
                                  std::string("iface.vlan_id = 200"), std::string("iface.bootproto = STATIC"),
                                  "iface.ipaddress = " + local, "node.name = " + tgtd.TargetName()}) {
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  }

  // The same boot from the command line: --link attaches the static port.
  r = Fwhost({"iscsi-boot", "--target", "iscsi://" + server + "/" + tgtd.TargetName() + "/1", "--local", local + "/24",
              "--link", link.interface + "@" + link.netns, "--vlan", "200"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& says : {std::string("/Vlan(200)/"), std::string("iface.bootproto = STATIC"),
                                  "iface.ipaddress = " + local, "node.name = " + tgtd.TargetName()}) {
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  }
}

}  // namespace
