// The day as a user lives it: the iSCSI form of fwhost setup saves a port
// into a variable file, and fwhost iscsi-boot --vars boots what it saved,
// as the firmware would after a reboot; --target overrides it for one run
// and --save keeps the override.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/DnsmasqNetwork.h"
#include "testing/IscsiTestTarget.h"
#include "testing/Tgtd.h"
#include "tools/fwhost/FwhostTestSupport.h"

namespace {

using fwhost_test::Fwhost;
using fwhost_test::Outcome;

// The form script below spells this value out again, so the two must change together, or
// ExpectSays would look for a secret that was never used.
const std::string kSecret = "form-secret-1234";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // ends: "a" to "aa" in "a" resumes at 2 and finds nothing more. The searched text must not be
  // empty, as that would match again and again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class FwhostSavedBoot : public fwhost_test::FwhostFilesTest {
 protected:
  FwhostSavedBoot() : FwhostFilesTest("fwhost_saved_boot_test_") {}
  void SetUp() override { vars_ = File("", ".vars"), std::remove(vars_.c_str()); }

  // Each call runs its own script against the same variable file, so a later call builds on what
  // an earlier one in the same test saved.
  Outcome Setup(const std::string& script) {
    return Fwhost({"setup", "--vars", vars_, "--script", File(script, ".script")});
  }
  // A file that cannot be opened reads as an empty string, which is why the test asserts that the
  // saved bytes are not empty before it compares against them.
  std::string VarsBytes() {
    std::ifstream in(vars_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The wanted lines are looked for on stdout only, but the CHAP secret must be absent from stdout
  // and stderr alike.
  static void ExpectSays(const Outcome& r, const std::vector<std::string>& lines) {
    for (const std::string& says : lines) EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
  }

  std::string vars_;
};

TEST_F(FwhostSavedBoot, WhatTheFormSavedStaticWithChapBootsAndAnOverrideStaysForOneRun) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::TgtdOptions options;
  options.targetName = "iqn.2026-12.test.saved:disk";
  options.incoming = hosted::testing::TgtdAccount{"form-user", kSecret};
  hosted::testing::Tgtd tgtd(options);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();

  // The target's name and port are known only once tgtd runs, so the script carries placeholders
  // for them. The initiator name is typed in mixed case on purpose: the boot below must show it in
  // lower case, as it is stored.
  Outcome r = Setup(Replace(Replace(R"(
select "iSCSI Configuration"
set "iSCSI Initiator Name" = IQN.2026-12.Test.Saved:Initiator
select "Port 00-11-22-AA-BB-CC"
set "Enable iSCSI" = 1
set "Initiator IP Address" = 127.0.0.20
set "Initiator Subnet Mask" = 255.0.0.0
set "Target Name" = TARGET_NAME
set "Target IP Address" = 127.0.0.1
set "Target Port" = TARGET_PORT
set "Boot LUN" = 1
set "CHAP Type" = One way
set "CHAP Name" = form-user
set "CHAP Secret" = form-secret-1234
select "Save Changes"
)",
                                    "TARGET_NAME", tgtd.TargetName()),
                            "TARGET_PORT", std::to_string(tgtd.Port())));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::string saved = VarsBytes();
  ASSERT_FALSE(saved.empty());

  // No --target is given, so the target, the addresses, the LUN and the CHAP account all have to
  // come from the variable file.
  r = Fwhost({"iscsi-boot", "--vars", vars_});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectSays(r, {"target      " + tgtd.TargetName() + " on 127.0.0.1:" + std::to_string(tgtd.Port()) + ", as " + vars_ +
                     " saved",
                 "login       logged in", "capacity    32768 blocks of 512 bytes",
                 "iface.initiatorname = iqn.2026-12.test.saved:initiator", "iface.bootproto = STATIC",
                 "iface.ipaddress = 127.0.0.20", "node.name = " + tgtd.TargetName(), "node.boot_lun = 0001000000000000",
                 "node.session.auth.username = form-user"});
  EXPECT_EQ(VarsBytes(), saved) << "booting what was saved changes nothing in it";

  // Options that only --target may go with are refused, not half-applied.
  r = Fwhost({"iscsi-boot", "--vars", vars_, "--initiator", "iqn.2026-12.x:y"});
  // Status 2 marks a command line that is refused, as against 1 for a run that was tried and
  // failed.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--initiator goes with --target"), std::string::npos) << r.err;

  // Another target for one run: said so, and the file is as the form left it.
  hosted::testing::IscsiTestTarget other;
  ASSERT_TRUE(other.Ok());
  const std::string url = "iscsi://127.0.0.1:" + std::to_string(other.Port()) + "/" + other.TargetName() + "/0";
  r = Fwhost({"iscsi-boot", "--vars", vars_, "--target", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("override what " + vars_ + " saved, for this run only"), std::string::npos) << r.err;
  ExpectSays(r, {"node.name = " + other.TargetName()});
  EXPECT_EQ(VarsBytes(), saved);
  // Equal bytes show that the file was not touched; this second boot without --target shows that
  // the form's target is still the one used.
  r = Fwhost({"iscsi-boot", "--vars", vars_});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectSays(r, {"node.name = " + tgtd.TargetName()});

  // --save keeps the override: the next boot of what was saved is it.
  r = Fwhost({"iscsi-boot", "--vars", vars_, "--target", url, "--save"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stored in " + vars_), std::string::npos) << r.err;
  r = Fwhost({"iscsi-boot", "--vars", vars_});
  ASSERT_EQ(r.status, 0) << r.err;
  // The URL carries no CHAP account, so saving it also replaces the form's CHAP record, and the
  // form's initiator name gives way to the one used for the override. A --save that stored only
  // the target would fail here.
  ExpectSays(r, {"node.name = " + other.TargetName(), "node.session.auth.authmethod = None",
                 "iface.initiatorname = iqn.2026-12.org.example:fwhost"});
}

TEST_F(FwhostSavedBoot, WhatTheFormSavedWithDhcpBootsFromTheRootPath) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  testing_support::DhcpTestNetwork network;
  // A machine that cannot set up the test network skips the test, whereas a missing tgtd fails it.
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  hosted::testing::Tgtd tgtd(
      fwhost_test::TgtdOnServerSide(network, testing_support::DhcpTestNetwork::kServerAddress));
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  ASSERT_TRUE(network.StartDnsmasq({"--dhcp-option=17,iscsi:10.77.0.1:::1:" + tgtd.TargetName()}))
      << network.DnsmasqLog();

  // The form saves no target of its own here, so the target checked at the end can only come from
  // the root path.
  Outcome r = Setup(fwhost_test::IscsiFormDhcpScript("iqn.2026-12.test.saved:dhcp", "00-11-22-AA-BB-CC"));
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  r = Fwhost({"iscsi-boot", "--vars", vars_});
  // Saved settings that ask for DHCP cannot be met without an attached interface, and the message
  // has to name the option that supplies one.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("takes the port's addresses from DHCP: attach the port with --dhcp IFACE"), std::string::npos)
      << r.err;

  const hosted::HostLink link = network.ClientLink();
  // The client end of the network lives in its own namespace, so the option names both, as
  // INTERFACE@NETNS.
  r = Fwhost({"iscsi-boot", "--vars", vars_, "--dhcp", link.interface + "@" + link.netns});
  ASSERT_EQ(r.status, 0) << r.err << network.DnsmasqLog();
  ExpectSays(r, {"from the DHCP root path on " + link.interface, "login       logged in",
                 "iface.initiatorname = iqn.2026-12.test.saved:dhcp", "iface.bootproto = DHCP",
                 "iface.ipaddress = 10.77.0.5", "node.conn[0].address = 10.77.0.1", "node.name = " + tgtd.TargetName()});
}

TEST_F(FwhostSavedBoot, APortNeverSavedAndAMissingInitiatorNameAreNamed) {
  // The script opens the form and changes nothing, so the run succeeds but leaves no record for
  // the port. The boot must then name the port and not report a general failure.
  Outcome r = Setup("select \"iSCSI Configuration\"\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Fwhost({"iscsi-boot", "--vars", vars_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(vars_ + " holds no iSCSI settings for the port 00-11-22-AA-BB-CC"), std::string::npos) << r.err;
  // A save the form refuses ends the script at the form's pop-up: the run
  // fails with the pop-up's words, not as if it had saved.
  const std::string enable = R"(
select "iSCSI Configuration"
select "Port 00-11-22-AA-BB-CC"
set "Enable iSCSI" = 1
)";
  // With iSCSI enabled and no target address set, the form answers the save with a pop-up. No
  // script line is left to dismiss it, which makes the run end with status 1.
  r = Setup(enable + "select \"Save Changes\"\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the script ended at a pop-up waiting for a key"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Target IP is invalid!"), std::string::npos) << r.err;

  // Saved and enabled, but the machine was never given a name of its own.
  r = Setup(enable + "set \"Target Name\" = iqn.2026-12.test.saved:disk\nset \"Target IP Address\" = 127.0.0.1\n" +
            "select \"Save Changes\"\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Fwhost({"iscsi-boot", "--vars", vars_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(vars_ + " holds no iSCSI initiator name (set \"iSCSI Initiator Name\""), std::string::npos)
      << r.err;
  // Without --target there is nothing new to store, so this is refused as a usage error before the
  // missing name matters.
  r = Fwhost({"iscsi-boot", "--vars", vars_, "--save"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--save stores the --target settings"), std::string::npos) << r.err;
}

}  // namespace
