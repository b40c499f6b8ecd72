// fwhost iscsi-boot as the command runs it: the embedded target, a target
// of the test's own with each kind of CHAP, tgtd, the files it writes, its
// failures in one line naming the EFI status, and no secret ever printed.
#include "tools/fwhost/IscsiBoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "testing/DnsmasqNetwork.h"
#include "testing/IbftDecode.h"
#include "testing/IscsiTestTarget.h"
#include "testing/Tgtd.h"
#include "tools/fwhost/FaultProxy.h"
#include "tools/fwhost/FwhostTestSupport.h"

namespace {

using hosted::testing::IscsiTargetConfig;
using hosted::testing::IscsiTestTarget;
using hosted::testing::TargetAuth;

// Exactly 16 characters, the most a CHAP secret may have here ("1 to 16" in the usage errors). The
// report's "<16 characters, not shown>" depends on this length, so a secret of another length
// needs that text changed too.
const std::string kSecret = "sixteen-secret-1";
const std::string kTargetSecret = "target-secret-99";

// What one run leaves behind: its exit status and the full text of both streams, kept apart so a
// test can tell a report from an error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the verb in the test's own process. The arguments come by value because the verb name is
// put in front as args[0], so callers pass just the options.
Outcome Boot(std::vector<std::string> args) {
  args.insert(args.begin(), "iscsi-boot");
  std::ostringstream out, err;
  const int status = fwhost::IscsiBoot(args, out, err);
  return {status, out.str(), err.str()};
}

std::string Url(const std::string& credentials, std::uint16_t port, const std::string& name, int lun = 0) {
  return "iscsi://" + credentials + "127.0.0.1:" + std::to_string(port) + "/" + name + "/" + std::to_string(lun);
}

// Makes a name and no file. The process id keeps parallel test processes apart and the counter
// keeps names within one process apart; whoever uses the name removes the file.
std::string Temp(const std::string& suffix) {
  static int n = 0;
  return "/tmp/fwhost_boot_test_" + std::to_string(getpid()) + "_" + std::to_string(n++) + suffix;
}

// Reads through stream-buffer iterators, which keep white space and newlines as they are. A file
// that cannot be opened gives an empty vector, so its absence shows up in the caller's size or
// content check.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Looks for the two right secrets in both streams, so it suits successful and failed runs alike.
// The wrong secrets that some tests type in are not searched for. A failure prints the offset
// found, not the text.
void ExpectNoSecret(const Outcome& o) {
  for (const std::string& secret : {kSecret, kTargetSecret}) {
    EXPECT_EQ(o.out.find(secret), std::string::npos) << "a secret on the output";
    EXPECT_EQ(o.err.find(secret), std::string::npos) << "a secret in the error";
  }
}

// With no options at all the boot uses the embedded target, whose RAM disk has 8192 blocks of 512
// bytes, 4 MiB.
TEST(FwhostIscsiBoot, TheEmbeddedTargetBootsAndShowsWhatTheFirmwareAndTheSystemSee) {
  Outcome o = Boot({});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("login       logged in"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("/iSCSI(iqn.2026-12.org.example.fwhost:ramdisk,0x1,0x0000000000000000"), std::string::npos);
  EXPECT_NE(o.out.find("capacity    8192 blocks of 512 bytes"), std::string::npos);
  EXPECT_NE(o.out.find("partitions  GPT"), std::string::npos);
  EXPECT_NE(o.out.find("iface.initiatorname = iqn.2026-12.org.example:fwhost"), std::string::npos);
  EXPECT_NE(o.out.find("node.name = iqn.2026-12.org.example.fwhost:ramdisk"), std::string::npos);
  EXPECT_NE(o.out.find("ExitBootServices"), std::string::npos);

  // The initiator name is given with capitals on purpose: the report must show it lower-cased,
  // since that is how it is stored.
  Outcome json = Boot({"--json", "--initiator", "IQN.2026-12.org.example:Other"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.front(), '{');
  EXPECT_NE(json.out.find("\"partitionTable\":\"GPT\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"iface.initiatorname\":\"iqn.2026-12.org.example:other\""), std::string::npos)
      << "stored as the form stores it: lower case";
}

TEST(FwhostIscsiBoot, EachKindOfChapAgainstATargetAndNoSecretEverShown) {
  IscsiTargetConfig config;
  config.initiatorChapName = "boot-user";
  config.initiatorChapSecret = kSecret;
  config.targetChapName = "the-target";
  config.targetChapSecret = kTargetSecret;
  // The file ends in a newline that is not part of the secret. With it the secret would have 17
  // characters and match nothing, so the mutual CHAP row succeeds only if the newline is dropped.
  const std::string secretFile = Temp(".secret");
  std::ofstream(secretFile) << kTargetSecret << "\n";
  setenv("FWHOST_TEST_SECRET", kSecret.c_str(), 1);
  // `credentials` goes into the URL before the host, and `args` follows the URL. `says` is looked
  // for in the report when `status` is 0 and in the error text otherwise.
  struct Row {
    const char* name;
    TargetAuth auth;
    std::vector<std::string> args;  // after --target
    std::string credentials;
    int status;
    std::string says;
  };
  // The last two rows fail on opposite sides. With a wrong initiator secret the target refuses the
  // login. In the mutual row the initiator's own secret is right, but the one it expects of the
  // target is not, so it is the booting machine that gives up, with EFI_SECURITY_VIOLATION.
  const Row rows[] = {
      {"no CHAP", TargetAuth::None, {}, "", 0, "authmethod = None"},
      {"one-way CHAP, secret in the URL", TargetAuth::Chap, {}, "boot-user:" + kSecret + "@", 0,
       "password = <16 characters, not shown>"},
      {"one-way CHAP, secret from the environment", TargetAuth::Chap, {"--secret-from", "env:FWHOST_TEST_SECRET"},
       "boot-user@", 0, "username = boot-user"},
      {"mutual CHAP, target secret from a file",
       TargetAuth::MutualChap,
       {"--mutual", "the-target", "--mutual-secret-from", "file:" + secretFile},
       "boot-user:" + kSecret + "@",
       0,
       "username_in = the-target"},
      {"a wrong secret", TargetAuth::Chap, {}, "boot-user:wrong-secret-123@", 1, "authentication failure"},
      {"a target that cannot prove itself",
       TargetAuth::MutualChap,
       {"--mutual", "the-target:not-its-secret"},
       "boot-user:" + kSecret + "@",
       1,
       "EFI_SECURITY_VIOLATION"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The names and secrets in `config` stay the same for each row and only the kind of
    // authentication changes. A new target is made per row because it is constructed from the
    // config.
    config.auth = row.auth;
    IscsiTestTarget target(config);
    ASSERT_TRUE(target.Ok());
    // The URL has to stay at index 1: the JSON run at the end of the loop takes it from there.
    std::vector<std::string> args = {"--target", Url(row.credentials, target.Port(), target.TargetName())};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome o = Boot(args);
    EXPECT_EQ(o.status, row.status) << o.err;
    EXPECT_NE((row.status == 0 ? o.out : o.err).find(row.says), std::string::npos) << o.out << o.err;
    if (row.status != 0) {
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
      EXPECT_NE(o.err.find("EFI_"), std::string::npos) << "names the EFI status";
    }
    ExpectNoSecret(o);
    // A second run with JSON output, which could leak a secret that the text report hides. It
    // drops the row's own options, so it may well fail to log in; its status is therefore not
    // checked, just its output. The new list copies args[1] before the assignment replaces the
    // vector.
    ExpectNoSecret(Boot(args = {"--json", "--target", args[1]}));
  }
  unsetenv("FWHOST_TEST_SECRET");
  std::remove(secretFile.c_str());
}

// The fwhost program ends at the hand-over: with ExitBootServices done and
// the report written, the process exits 0 without taking the machine down,
// and the whole report is there.
TEST(FwhostIscsiBootDeathTest, TheProgramEndsAtTheHandOverWithItsReportWhole) {
  // In the "fast" style the child is forked and goes straight on with the statement.
  // EndProcessAtHandOver thus takes effect in the child alone, and the tests that follow in the
  // parent still get their boots back.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The name is made before the fork, so the child writes and the parent reads the same file.
  const std::string report = Temp(".txt");
  EXPECT_EXIT(
      {
        fwhost::EndProcessAtHandOver();
        std::ofstream out(report);
        std::ostringstream err;
        (void)fwhost::IscsiBoot({"iscsi-boot"}, out, err);
        std::_Exit(3);  // only when the boot did not end the process
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(report);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::remove(report.c_str());
  EXPECT_NE(text.find("iBFT (as the operating system's initiator tools show it):"), std::string::npos) << text;
  // The report has to end with exactly this line. Text left in the stream's buffer when the
  // process ended would be missing here.
  const std::string last = "ExitBootServices done, the operating system takes over\n";
  // Must stop the test on a short text: the subtraction in the next line is unsigned and would
  // wrap, and substr would throw.
  ASSERT_GE(text.size(), last.size()) << text;
  EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

TEST(FwhostIscsiBoot, BlocksAndTheBootTableGoToFiles) {
  IscsiTestTarget target;
  ASSERT_TRUE(target.Ok());
  std::vector<uint8_t> disk(64 * 512);
  // 31 * 512 is a multiple of 256, so i * 31 alone would make all the blocks alike. Adding the
  // block number i >> 9 makes the 64 blocks differ, and a copy that starts one block off is
  // noticed.
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i * 31 + (i >> 9));
  // The boot signature in the last two bytes of block 0, which the "partitions  MBR" line below
  // depends on.
  disk[510] = 0x55;
  disk[511] = 0xAA;
  target.FillDisk(0, disk);
  const std::string blocks = Temp(".bin"), ibft = Temp(".ibft"), vars = Temp(".vars");
  // Reads 200 blocks from LBA 3, well past the 64 that were filled, so the copy also covers blocks
  // the test did not write.
  Outcome o = Boot({"--target", Url("", target.Port(), target.TargetName()), "--read", "3:200", "--out", blocks,
                    "--ibft", ibft, "--vars", vars, "--save", "--local", "127.0.0.9/24,127.0.0.1"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("partitions  MBR"), std::string::npos);
  std::vector<uint8_t> copied = ReadFile(blocks);
  ASSERT_EQ(copied.size(), 200u * 512);
  // The copy starts at LBA 3, so just 64 - 3 = 61 blocks of it hold the pattern. For the other 139
  // the size check above is all that is made.
  EXPECT_TRUE(std::equal(copied.begin(), copied.begin() + (64 - 3) * 512, disk.begin() + 3 * 512));
  testing_support::IbftDecoded decoded = testing_support::DecodeIbft(ReadFile(ibft));
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.records.size(), 1u);
  EXPECT_EQ(decoded.records[0].Get("iface.ipaddress"), "127.0.0.9");
  EXPECT_EQ(decoded.records[0].Get("iface.subnet_mask"), "255.255.255.0");
  EXPECT_EQ(decoded.records[0].Get("iface.gateway"), "127.0.0.1");
  // The store kept the port's settings.
  EXPECT_FALSE(ReadFile(vars).empty());
  for (const std::string& f : {blocks, ibft, vars}) std::remove(f.c_str());
}

TEST(FwhostIscsiBoot, AgainstTgtdAndAWrongSecretNamesTheAuthenticationFailure) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::TgtdOptions options;
  options.incoming = hosted::testing::TgtdAccount{"boot-user", kSecret};
  hosted::testing::Tgtd tgtd(options);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  // The disk is LUN 1, because tgtd keeps LUN 0 for its own controller. Its 32768 blocks of 512
  // bytes are 16 MiB.
  Outcome good = Boot({"--target", Url("boot-user:" + kSecret + "@", tgtd.Port(), tgtd.TargetName(), 1)});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find("capacity    32768 blocks of 512 bytes"), std::string::npos) << good.out;
  // tgtd declares no receive limit of its own: the default is in effect.
  EXPECT_NE(good.out.find("MaxRecvDataSegmentLength = 8192\n"), std::string::npos) << good.out;
  ExpectNoSecret(good);
  // The wrong secret has a permitted length (16 characters), so the run gets as far as the login
  // and ends with status 1 instead of the usage error 2.
  Outcome bad = Boot({"--target", Url("boot-user:wrong-secret-123@", tgtd.Port(), tgtd.TargetName(), 1)});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("authentication failure"), std::string::npos) << bad.err;
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  ExpectNoSecret(bad);
}

// tgtd killed by its pid a quarter into a 16 MiB copy and back a second
// later: the copy finishes byte for byte and says what it recovered. A
// slow link (the fault injector with a few milliseconds per piece and no
// faults) stretches the copy so the restart lands inside it.
TEST(FwhostIscsiBoot, ALongReadSurvivesATgtdRestartByteForByte) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::Tgtd tgtd;
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  std::vector<uint8_t> disk(tgtd.DiskBytes());
  // A xorshift generator: any start but 0 works, and 0 would stay 0. The bytes are the same on
  // each run and have no short period, so a read resumed at a wrong offset does not match by
  // chance.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& byte : disk) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = uint8_t(x);
  }
  ASSERT_TRUE(tgtd.WriteBacking(0, disk));
  fwhost::FaultPlan slow;
  slow.linkDelayMs = 4;
  // The boot connects to the proxy's port, not to tgtd's, and the proxy passes the traffic on. It
  // needs tgtd's port, so tgtd has to be up first.
  fwhost::FaultProxy link("127.0.0.1", tgtd.Port(), slow);
  ASSERT_TRUE(link.Ok()) << link.Error();
  const std::string copy = Temp(".bin");
  // Has to be set up before Boot, which does not return until the copy has ended. The condition
  // holds once a quarter of the disk, 4 of 16 MiB, is in the file.
  tgtd.RestartWhen([&] {
    std::error_code ignored;
    // For a file that does not exist yet, file_size returns the largest value of its type and sets
    // the error code. Without the check of `ignored` the restart would come before the copy has
    // begun.
    return std::filesystem::file_size(copy, ignored) >= disk.size() / 4 && !ignored;
  });
  // 32768 blocks from LBA 0 are the whole disk, so the copy can be compared with `disk` as it is.
  Outcome o = Boot({"--target", Url("", link.Port(), tgtd.TargetName(), 1), "--read", "0:32768", "--out", copy,
                    "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(tgtd.Restarts(), 1) << "the copy ended before the restart";
  EXPECT_TRUE(ReadFile(copy) == disk) << "the copy differs from the disk";
  // A recovered read does not change the exit status. It is told on the error stream, even with
  // --json, and listed again under "recoveries" in the JSON report.
  EXPECT_NE(o.err.find("fwhost iscsi-boot: READ(10) of LBA "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("; recovered after "), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("\"recoveries\":[{\"command\":\"READ(10)\""), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("\"recovered\":0"), std::string::npos) << o.out;
  std::remove(copy.c_str());
}

// A LUN past 2 TiB: blocks beyond 32-bit addresses, up to its last ones,
// are read with READ(16), so the copy holds the blocks at the LBA asked for,
// not at the LBA cut to 32 bits (which the decoys hold).
TEST(FwhostIscsiBoot, ACopyPast32BitAddressesReadsTheBlocksAskedFor) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::TgtdOptions options;
  options.diskBytes = 3ull << 40;  // sparse
  hosted::testing::Tgtd tgtd(options);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  std::vector<uint8_t> near(1024, 0x11);
  // The first decoy: LBA 2^32 + 5 cut to 32 bits is 5.
  ASSERT_TRUE(tgtd.WriteBacking(5 * 512, near));
  // The second decoy. The LUN has 6442450944 blocks, so its last two start at 6442450942; less
  // 2^32 that is 2147483646, where a cut address would end up.
  ASSERT_TRUE(tgtd.WriteBacking(((3ull << 40) / 512 - 2 - (1ull << 32)) * 512, near));
  const struct {
    const char* name;
    std::uint64_t lba;
  } rows[] = {
      {"past 2^32 blocks", (1ull << 32) + 5},
      {"the LUN's last two blocks", (3ull << 40) / 512 - 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> far(1024);
    // The LBA is mixed in so that the rows differ: far[0] is 6 in the first and 255 in the second.
    // A read at a cut address would bring back the decoys' 0x11 instead.
    for (std::size_t i = 0; i < far.size(); ++i) far[i] = uint8_t(i * 3 + 1 + row.lba);
    ASSERT_TRUE(tgtd.WriteBacking(row.lba * 512, far));
    const std::string copy = Temp(".bin");
    Outcome o = Boot({"--target", Url("", tgtd.Port(), tgtd.TargetName(), 1), "--read",
                      std::to_string(row.lba) + ":2", "--out", copy});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(ReadFile(copy) == far);
    std::remove(copy.c_str());
  }
}

// A read the target answers with fewer bytes than asked for (and says so
// in its residual) is a failure, not a copy with the rest left as zeros.
TEST(FwhostIscsiBoot, AShortReadFailsTheCopy) {
  IscsiTargetConfig config;
  config.scsiHook = [](const std::vector<std::uint8_t>& cdb,
                       std::uint64_t) -> std::optional<hosted::testing::ScsiVerdict> {
    // 0x28 is READ(10), whose bytes 2 to 5 hold the LBA with the lowest byte last. Just the read
    // of LBA 10 is cut short; other commands are left to the target, so the login and the capacity
    // query work as usual.
    if (cdb[0] != 0x28 || cdb[5] != 10) return std::nullopt;
    hosted::testing::ScsiVerdict short_;
    // One block where the command asks for two: 512 of 1024 bytes, the numbers in the expected
    // error.
    short_.data.assign(512, 0x77);
    return short_;
  };
  IscsiTestTarget target(config);
  ASSERT_TRUE(target.Ok());
  const std::string copy = Temp(".bin");
  Outcome o = Boot({"--target", Url("", target.Port(), target.TargetName()), "--read", "10:2", "--out", copy});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "fwhost iscsi-boot: READ(10) of LBA 10 read 512 of 1024 bytes: EFI_BAD_BUFFER_SIZE\n");
  std::remove(copy.c_str());
}

// Addresses and target from DHCP: dnsmasq in a network of the test's own
// leases an address and names, in its root path, a portal where nobody
// listens, so the login is refused right there.
TEST(FwhostIscsiBoot, WithDhcpTheAddressAndTheTargetComeFromTheLease) {
  testing_support::DhcpTestNetwork network;
  // Skips, rather than fails, where the host cannot set up such a network. GTEST_SKIP returns from
  // the test, so the lines below can rely on the network being there.
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  // Option 17 is the root path, written iscsi:SERVER:PROTOCOL:PORT:LUN:TARGET. Here the protocol
  // is empty, the port 3263 and the LUN 0.
  ASSERT_TRUE(network.StartDnsmasq({"--dhcp-option=17,iscsi:10.77.0.1::3263:0:iqn.2026-12.test.dhcp:disk"}))
      << network.DnsmasqLog();
  hosted::HostLink link = network.ClientLink();
  Outcome o = Boot({"--dhcp", link.interface + "@" + link.netns, "--target", "dhcp"});
  // A refused connection shows that all before it worked: the lease was taken, the root path was
  // read and the server's address was reached.
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("login failed: EFI_CONNECTION_REFUSED"), std::string::npos) << o.err;
  EXPECT_NE(network.Leases().find("10.77.0.5"), std::string::npos) << network.Leases();
  EXPECT_TRUE(network.ClientAddresses().empty()) << "the lease's address goes with the port";
}

// The whole boot from DHCP: tgtd listens on the server address in the
// namespace where dnsmasq runs, and the root path names its disk and leaves
// the protocol and the port to their defaults.
TEST(FwhostIscsiBoot, WithDhcpItBootsFromTheDiskTheRootPathNames) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  testing_support::DhcpTestNetwork network;
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  // Declared after `network`, so tgtd is taken down before the network it listens in. It also has
  // to exist before dnsmasq starts, since the root path contains its target name.
  hosted::testing::Tgtd tgtd(
      fwhost_test::TgtdOnServerSide(network, testing_support::DhcpTestNetwork::kServerAddress));
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  std::vector<uint8_t> disk(16 * 512);
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i * 29 + (i >> 9));
  disk[510] = 0x55;
  disk[511] = 0xAA;
  ASSERT_TRUE(tgtd.WriteBacking(0, disk));
  // The three colons leave protocol and port empty and are followed by LUN 1. The report must then
  // show the default port, 3260.
  ASSERT_TRUE(network.StartDnsmasq({"--dhcp-option=17,iscsi:10.77.0.1:::1:" + tgtd.TargetName()}))
      << network.DnsmasqLog();
  const std::string blocks = Temp(".bin");
  hosted::HostLink link = network.ClientLink();
  Outcome o = Boot({"--dhcp", link.interface + "@" + link.netns, "--target", "dhcp", "--read", "0:16", "--out", blocks});
  ASSERT_EQ(o.status, 0) << o.err << network.DnsmasqLog();
  // The boot LUN is shown in its eight-byte form, in which the number of a small LUN is in the
  // second byte: LUN 1 is 0001000000000000.
  for (const char* says : {"login       logged in", "capacity    32768 blocks of 512 bytes", "partitions  MBR",
                           "iface.bootproto = DHCP", "iface.ipaddress = 10.77.0.5", "node.conn[0].address = 10.77.0.1",
                           "node.conn[0].port = 3260", "node.boot_lun = 0001000000000000"}) {
    EXPECT_NE(o.out.find(says), std::string::npos) << says << "\n" << o.out;
  }
  EXPECT_NE(o.out.find("node.name = " + tgtd.TargetName()), std::string::npos) << o.out;
  EXPECT_EQ(ReadFile(blocks), disk) << "the blocks are the backing file's";
  std::remove(blocks.c_str());
  EXPECT_TRUE(network.ClientAddresses().empty()) << "the lease's address goes with the port";
}

// What fwhost writes is checked: a full disk fails the run, and a copy that
// failed leaves nothing that could pass for it. A CHECK CONDITION is told
// in words; the boot table, which holds the secrets, is the owner's alone.
TEST(FwhostIscsiBoot, FilesAreWrittenWholeOrNotAtAllAndSenseIsInWords) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::TgtdOptions options;
  options.incoming = hosted::testing::TgtdAccount{"boot-user", kSecret};
  hosted::testing::Tgtd tgtd(options);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  const std::string url = Url("boot-user:" + kSecret + "@", tgtd.Port(), tgtd.TargetName(), 1);

  // /dev/full can be opened but refuses each write with "no space left", which stands in for a
  // full disk.
  Outcome o = Boot({"--target", url, "--read", "0:8", "--out", "/dev/full"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot write /dev/full: No space left on device"), std::string::npos) << o.err;
  // A failed copy is deleted, and this path must be exempt: a run with enough rights would
  // otherwise remove the host's device node.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full")) << "a device is never removed";

  const std::string blocks = Temp(".bin");
  // The LUN ends at block 32767. Of the 16 blocks from 32760 the first 8 exist and the other 8 do
  // not, so the target answers with a CHECK CONDITION.
  o = Boot({"--target", url, "--read", "32760:16", "--out", blocks});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("CHECK CONDITION: ILLEGAL_REQUEST / LBA_OUT_OF_RANGE (sense key 0x5, ASC 0x21 ASCQ 0x00)"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(std::filesystem::exists(blocks)) << "no partial copy is left behind";

  // There is no LUN 5. The login itself succeeds, as it names the target and not the LUN, and the
  // error comes from the first SCSI commands.
  o = Boot({"--target", Url("boot-user:" + kSecret + "@", tgtd.Port(), tgtd.TargetName(), 5)});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("ILLEGAL_REQUEST / LOGICAL_UNIT_NOT_SUPPORTED"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;

  const std::string ibft = Temp(".ibft"), vars = Temp(".vars");
  // The boot table's file exists beforehand and is readable by everyone, while the store's does
  // not exist. So the 0600 below is checked both for a file that is replaced and for one that is
  // created.
  std::ofstream(ibft) << "old";
  std::filesystem::permissions(ibft, std::filesystem::perms(0644));
  o = Boot({"--target", url, "--ibft", ibft, "--vars", vars, "--save"});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string& f : {ibft, vars}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(std::filesystem::status(f).permissions(), std::filesystem::perms(0600)) << "it holds the CHAP secret";
    std::remove(f.c_str());
  }
}

// A failed boot says why in the user's terms, in one line.
TEST(FwhostIscsiBoot, ADigestTheTargetInsistsOnAndAFailedMutualCheckAreNamed) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  IscsiTargetConfig digest;
  // The target gives this answer to the HeaderDigest key, and the boot cannot go on with it. The
  // error has to name the key, not just a failed login.
  digest.answers["HeaderDigest"] = "CRC32C";
  IscsiTestTarget strict(digest);
  ASSERT_TRUE(strict.Ok());
  Outcome o = Boot({"--target", Url("", strict.Port(), strict.TargetName())});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("the target insists on a header digest (HeaderDigest="), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;

  hosted::testing::TgtdOptions mutual;
  mutual.incoming = hosted::testing::TgtdAccount{"boot-user", kSecret};
  mutual.outgoing = hosted::testing::TgtdAccount{"target-user", kTargetSecret};
  hosted::testing::Tgtd tgtd(mutual);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  // The initiator's secret is right, so tgtd accepts the login; the secret expected of tgtd is
  // wrong, so its answer fails the check on the initiator's side.
  o = Boot({"--target", Url("boot-user:" + kSecret + "@", tgtd.Port(), tgtd.TargetName(), 1), "--mutual",
            "target-user:not-the-secret-1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("EFI_SECURITY_VIOLATION (the target failed the mutual CHAP check"), std::string::npos) << o.err;
  ExpectNoSecret(o);
}

// The DHCP client's retransmissions run on the virtual clock: nobody answers.
TEST(FwhostIscsiBoot, NoDhcpServerIsNamedWithTheInterface) {
  testing_support::DhcpTestNetwork network;
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  const hosted::HostLink link = network.ClientLink();
  // The switch holds for the whole process. It is turned off right after the run, before any
  // expectation, so that the boots that follow are back on the host's clock.
  fwhost::UseVirtualClockForTests(true);
  Outcome o = Boot({"--dhcp", link.interface + "@" + link.netns, "--target", "dhcp"});
  fwhost::UseVirtualClockForTests(false);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("no DHCP server answered on " + link.interface + " in " + link.netns + ": EFI_"),
            std::string::npos)
      << o.err;
  // Runs on the host's clock again: a missing interface is reported before there is any DHCP
  // exchange to wait for. It is a failure of the boot (1), not a usage error (2).
  o = Boot({"--dhcp", "nosuch0@" + link.netns, "--target", "dhcp"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("the host has no interface nosuch0 in " + link.netns), std::string::npos) << o.err;
}

// The URL as libiscsi's tools write it (USER%SECRET), a host name, and a
// target name in capitals (iSCSI names are compared lower-cased).
TEST(FwhostIscsiBoot, UrlsAsLibiscsiWritesThemAndHostNamesBoot) {
  IscsiTargetConfig config;
  config.auth = TargetAuth::Chap;
  config.initiatorChapName = "url-user";
  config.initiatorChapSecret = kSecret;
  IscsiTestTarget target(config);
  ASSERT_TRUE(target.Ok());
  std::string upper = target.TargetName();
  // toupper is undefined for negative values, which a plain char may have, hence the cast.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // "%" stands between user and secret where the other tests use ":", and the host is a name,
  // which the report must show resolved to 127.0.0.1.
  Outcome o = Boot({"--target", "iscsi://url-user%" + kSecret + "@localhost:" + std::to_string(target.Port()) + "/" +
                                    upper + "/0"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("node.conn[0].address = 127.0.0.1"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("node.name = " + target.TargetName()), std::string::npos) << o.out;
  ExpectNoSecret(o);
}

TEST(FwhostIscsiBoot, UsageErrorsSayWhatIsWrong) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  };
  // The lengths are one past each limit: 127 characters for a name of at most 126, and 17 for a
  // secret of at most 16. The name under .invalid cannot resolve, as that domain is reserved, and
  // the row with env:FWHOST_NONE needs that variable to be unset.
  const Row rows[] = {
      {"an unknown option", {"--bogus"}, "unknown option --bogus"},
      {"a URL of another scheme", {"--target", "http://x/y/0"}, "iscsi://"},
      {"no LUN in the URL", {"--target", "iscsi://127.0.0.1/iqn.x"}, "/TARGET-IQN/LUN"},
      {"a port out of range", {"--target", "iscsi://127.0.0.1:70000/iqn.x/0"}, "is not a port"},
      {"a host name that does not resolve", {"--target", "iscsi://nosuch.invalid/iqn.x/0"},
       "the target's host 'nosuch.invalid' has no IPv4 address"},
      {"an IPv6 literal", {"--target", "iscsi://[::1]:3260/iqn.x/0"}, "'[::1]:3260' is IPv6: fwhost boots over IPv4 only"},
      {"a bare IPv6 address", {"--target", "iscsi://::1/iqn.x/0"}, "IPv4 only"},
      {"a target name with a blank", {"--target", "iscsi://127.0.0.1/iqn.x y/0"}, "'iqn.x y' is not an iSCSI name"},
      {"a target name of another form", {"--target", "iscsi://127.0.0.1/eui.0123456789abcdef/0"},
       "is not an iSCSI name"},
      {"an initiator name of another form", {"--initiator", "fwhost"}, "the initiator name 'fwhost' is not"},
      {"a CHAP name past the record", {"--target", "iscsi://" + std::string(127, 'n') + "%secret@127.0.0.1/iqn.x/0"},
       "a CHAP name has at most 126 characters, not 127"},
      {"--read without --out", {"--read", "0:1"}, "--out"},
      {"a target from DHCP without DHCP", {"--target", "dhcp"}, "--dhcp IFACE"},
      {"a malformed --local", {"--local", "10.0.0.1"}, "ADDR/PREFIX"},
      {"a secret too long", {"--target", "iscsi://u:" + std::string(17, 's') + "@127.0.0.1/iqn.x/0"}, "1 to 16"},
      {"a secret from nowhere", {"--target", "iscsi://u@127.0.0.1/iqn.x/0", "--secret-from", "env:FWHOST_NONE"},
       "FWHOST_NONE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = Boot(row.args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
    // The row with the overlong secret must report its length without repeating it. The check runs
    // for each row, as none has another reason to print 17 times "s".
    EXPECT_EQ(o.err.find(std::string(17, 's')), std::string::npos);
  }
  // Asking for help is not an error: the text goes to the output stream and the status is 0.
  Outcome help = Boot({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--target", "--dhcp", "--mutual", "--initiator", "--local", "--read", "--out", "--ibft", "--vars",
                             "--json", "--secret-from"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
