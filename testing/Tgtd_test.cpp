// The tgtd harness: a daemon of its own that serves its disk to a raw
// initiator in each authentication mode, and leaves nothing behind.
#include "testing/Tgtd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/net/Dhcp4HostLink.h"
#include "testing/DnsmasqNetwork.h"
#include "testing/IscsiTestTargetClient.h"

namespace hosted::testing {
namespace {

// The interop tests are not optional: without tgtd they fail and say so.
#define REQUIRE_TGTD() ASSERT_TRUE(Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh"

// No credentials are filled in here, so a caller that asks for CHAP must add the names and secrets
// to the returned options itself.
RawLoginOptions Options(const Tgtd& tgtd, TargetAuth auth = TargetAuth::None) {
  RawLoginOptions options;
  options.targetName = tgtd.TargetName();
  options.auth = auth;
  return options;
}

// The pid, file and ports are copied out of the inner block because the checks that matter come
// after the harness's destructor, when the object can no longer be asked.
TEST(Tgtd, StartsAcceptsAndLeavesNothingBehind) {
  REQUIRE_TGTD();
  pid_t pid;
  std::string file;
  std::uint16_t port;
  int control;
  {
    Tgtd tgtd;
    ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
    pid = tgtd.Pid();
    file = tgtd.BackingFile();
    port = tgtd.Port();
    control = tgtd.ControlPort();
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), tgtd.DiskBytes());
    RawInitiator initiator(tgtd.Address(), port);
    EXPECT_TRUE(initiator.Connected());
    std::string shown;
    // The management tool is asked as well, since an open portal shows that something listens but
    // not that the target was defined.
    EXPECT_TRUE(tgtd.Tgtadm({"--mode", "target", "--op", "show"}, &shown));
    EXPECT_NE(shown.find(tgtd.TargetName()), std::string::npos);
  }
  // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still exists in that
  // sense, so the daemon must have been reaped as well as ended.
  EXPECT_NE(kill(pid, 0), 0) << "tgtd still running";
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists("/run/tgtd/socket." + std::to_string(control)));
  EXPECT_FALSE(std::filesystem::exists("/run/tgtd/socket." + std::to_string(control) + ".lock"));
  // The port must be closed again: a connection here would mean that a listener outlived the
  // harness.
  RawInitiator refused("127.0.0.1", port);
  EXPECT_FALSE(refused.Connected());
}

// Builds the leftovers by hand, a directory and a lock file named after a dead process, and
// expects that constructing a harness sweeps them away.
TEST(Tgtd, TakesAwayWhatAKilledTestLeftBehind) {
  REQUIRE_TGTD();
  // A process that is gone, and the files a harness of it would leave.
  pid_t gone = fork();
  // The child leaves through _exit so that it runs none of the parent's exit handlers and no
  // further tests.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Until it is waited for, the child stays a zombie and its pid still looks alive. Reaping it
  // makes the pid that of a process that is truly gone.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  int control = 0;
  // Looks from 32767 down to 30001 for a control port without a lock file, so that the fake
  // leftover does not touch a daemon in use. The loop ends at the first free one, and 0 means that
  // none was found.
  for (int n = 32767; n > 30000 && control == 0; --n) {
    if (!std::filesystem::exists("/run/tgtd/socket." + std::to_string(n) + ".lock")) control = n;
  }
  ASSERT_NE(control, 0);
  const std::string socket = "/run/tgtd/socket." + std::to_string(control);
  // The name carries the owner's pid and the control port. The pid belongs to a dead process,
  // which is what marks the directory as abandoned.
  const std::string directory = "/tmp/tgtd-test-" + std::to_string(gone) + "-" + std::to_string(control) + "-left";
  std::filesystem::create_directories(directory);
  { std::ofstream(directory + "/disk.img") << "x"; }
  { std::ofstream(socket + ".lock"); }
  // The sweep has to happen during construction: the checks below run while this harness is still
  // up.
  Tgtd tgtd;
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  EXPECT_FALSE(std::filesystem::exists(directory));
  EXPECT_FALSE(std::filesystem::exists(socket + ".lock"));
  // The harness names its own directory after the running process, in the same pattern as the
  // leftover above, so a later sweep can tell a live owner from a dead one.
  EXPECT_NE(tgtd.BackingFile().find("/tgtd-test-" + std::to_string(getpid()) + "-"), std::string::npos);
}

// Both daemons are alive at once, so a control port or portal port that were fixed or chosen twice
// would make the second one fail to start.
TEST(Tgtd, TwoDaemonsSideBySide) {
  REQUIRE_TGTD();
  Tgtd a, b;
  ASSERT_TRUE(a.Ok()) << a.Error();
  ASSERT_TRUE(b.Ok()) << b.Error();
  EXPECT_NE(a.ControlPort(), b.ControlPort());
  EXPECT_NE(a.Port(), b.Port());
}

// Checks the path in both directions: what the initiator writes must show up in the backing file,
// and what is put into the file must come back over iSCSI.
TEST(Tgtd, ServesItsBackingFileToARawInitiator) {
  REQUIRE_TGTD();
  Tgtd tgtd;
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  RawInitiator initiator(tgtd.Address(), tgtd.Port());
  RawLoginResult login = initiator.Login(Options(tgtd));
  ASSERT_TRUE(login.completed) << int(login.statusClass) << "/" << int(login.statusDetail);
  // The first command after the login meets the disk's power-on unit
  // attention; the one after it goes through.
  auto ready = initiator.Command({0x00, 0, 0, 0, 0, 0}, tgtd.Lun(), false, 0);
  ASSERT_TRUE(ready.finished);
  // Either outcome is accepted, a plain success or a unit attention. The low four bits of sense
  // byte 2 are the sense key, and 6 is UNIT ATTENTION, hence the need for at least three bytes.
  if (ready.status != 0) {
    ASSERT_GE(ready.sense.size(), 3u);
    EXPECT_EQ(ready.sense[2] & 0x0f, 0x06);
  }
  // READ CAPACITY(10) returns eight bytes, big-endian: the address of the last block, then the
  // block size.
  auto capacity = initiator.Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, tgtd.Lun(), true, 8);
  ASSERT_TRUE(capacity.finished);
  ASSERT_EQ(capacity.status, 0);
  // The first byte is widened to unsigned before the shift, because a value of 0x80 or more
  // shifted by 24 would not fit a signed int.
  std::uint32_t last = std::uint32_t(capacity.data[0]) << 24 | capacity.data[1] << 16 | capacity.data[2] << 8 |
                       capacity.data[3];
  // The answer is the last address and not a count, hence the minus one: a disk of 1 MiB has 2048
  // blocks and would report 2047.
  EXPECT_EQ(last, tgtd.DiskBytes() / 512 - 1);
  std::vector<std::uint8_t> pattern(256 * 1024);
  // i * 13 alone repeats every 256 bytes. The added i >> 10 grows by one per KiB, so the 256 KiB
  // hold 256 different steps and a misplaced KiB shows up in the comparison.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 13 + (i >> 10));
  std::vector<std::uint8_t> write = {0x2a, 0, 0, 0, 0, 16, 0, 0x02, 0x00, 0};  // LBA 16, 512 blocks
  // The length in the command and the data must agree: 512 blocks of 512 bytes are 262144 bytes,
  // the size of the pattern.
  auto written = initiator.Command(write, tgtd.Lun(), false, 0, pattern);
  ASSERT_TRUE(written.finished);
  EXPECT_EQ(written.status, 0);
  EXPECT_EQ(tgtd.ReadBacking(16 * 512, pattern.size()), pattern);
  std::vector<std::uint8_t> other(4096, 0x5a);
  // Now the file is changed directly, past the daemon, and the read of 8 blocks at LBA 0 (8 * 512
  // = 4096 bytes) must return the new content.
  ASSERT_TRUE(tgtd.WriteBacking(0, other));
  auto read = initiator.Command({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, tgtd.Lun(), true, 4096);
  ASSERT_TRUE(read.finished);
  EXPECT_EQ(read.data, other);
}

// Sets two parameters that differ from what the target answers by default, then checks them in the
// login answers and in how a large write is carried out.
TEST(Tgtd, ParametersChangeWhatItAnswers) {
  REQUIRE_TGTD();
  TgtdOptions options;
  options.parameters = {{"InitialR2T", "No"}, {"MaxRecvDataSegmentLength", "16384"}};
  Tgtd tgtd(options);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  RawInitiator initiator(tgtd.Address(), tgtd.Port());
  RawLoginResult login = initiator.Login(Options(tgtd));
  ASSERT_TRUE(login.completed);
  // Having declared a receive limit of its own, tgtd stays in the stage
  // once and moves on when asked again.
  ASSERT_EQ(login.responses.size(), 3u);
  // 0x80 is the transit bit of a login response. Clear in the second answer, it means that the
  // target has not yet agreed to leave the stage, which accounts for the third response.
  EXPECT_EQ(login.responses[1].Flags() & 0x80, 0);
  EXPECT_EQ(FindKey(login.operationalAnswer, "MaxRecvDataSegmentLength"), "16384");
  EXPECT_EQ(FindKey(login.operationalAnswer, "InitialR2T"), "No");
  // A write with immediate data, an unsolicited burst and R2Ts for the rest.
  std::vector<std::uint8_t> pattern(192 * 1024);
  // The term i >> 11 grows by one every 2 KiB, 96 steps over the 192 KiB, so bursts stored in the
  // wrong order do not compare equal.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 5 + (i >> 11));
  (void)initiator.Command({0x00, 0, 0, 0, 0, 0}, tgtd.Lun(), false, 0);  // the unit attention
  // The block count is 0x0180, 384 blocks, and 384 * 512 = 196608 bytes, exactly the pattern.
  auto written = initiator.Command({0x2a, 0, 0, 0, 0, 0, 0, 0x01, 0x80, 0}, tgtd.Lun(), false, 0, pattern);
  ASSERT_TRUE(written.finished);
  EXPECT_EQ(written.status, 0);
  bool solicited = false;
  for (const TargetPdu& pdu : written.pdus) {
    if (pdu.Opcode() == iscsi_op::kR2T) {
      solicited = true;
      // With InitialR2T=No the initiator may send its first burst unasked. The target's requests
      // must therefore start at 65536 or later and cover the remaining 128 KiB.
      EXPECT_GE(pdu.Get32(iscsi_field::kBufferOffset), 65536u) << "the first burst went unsolicited";
    }
  }
  // Without this check the loop would also pass if no R2T had arrived at all.
  EXPECT_TRUE(solicited);
  EXPECT_EQ(tgtd.ReadBacking(0, pattern.size()), pattern);
}

// One daemon holds both accounts and serves the three cases in turn, so the refused login comes
// after two good ones on the same target.
TEST(Tgtd, ChapAccounts) {
  REQUIRE_TGTD();
  const TgtdAccount in{"fw-initiator", "initiator-secret-1"};
  const TgtdAccount out{"fw-target", "target-secret-12"};
  struct Case {
    const char* name;
    bool mutual;
    std::string secret;
    bool completes;
  };
  const Case cases[] = {
      {"one-way", false, in.secret, true},
      {"mutual", true, in.secret, true},
      {"wrong secret", false, in.secret + "x", false},
  };
  TgtdOptions options;
  options.incoming = in;
  options.outgoing = out;
  Tgtd tgtd(options);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A login belongs to one connection, so each case opens its own.
    RawInitiator initiator(tgtd.Address(), tgtd.Port());
    RawLoginOptions login = Options(tgtd, c.mutual ? TargetAuth::MutualChap : TargetAuth::Chap);
    login.chapName = in.user;
    login.chapSecret = c.secret;
    login.targetSecret = out.secret;
    RawLoginResult result = initiator.Login(login);
    EXPECT_EQ(result.completed, c.completes) << int(result.statusClass) << "/" << int(result.statusDetail);
    if (!c.completes) {
      // Status class 2 is an initiator error: the target refused the login in a proper response
      // and did not merely drop the connection.
      EXPECT_EQ(result.statusClass, 2);
    }
    if (c.mutual) {
      // In mutual CHAP the target must also prove that it knows its own secret. A completed login
      // alone would not show that.
      EXPECT_TRUE(result.targetProved);
    }
  }
}

// A restart as an administrator makes it: the daemon killed by its pid
// drops its connections; the new one on the same control port and portal
// serves the same disk with the same accounts and parameters; queued
// restarts run on the harness's thread while this one is busy, and a
// daemon started there lives on after the restart.
TEST(Tgtd, RestartsWithTheSameTargetAccountsAndDisk) {
  REQUIRE_TGTD();
  const TgtdAccount in{"fw-initiator", "initiator-secret-1"};
  TgtdOptions options;
  options.incoming = in;
  options.parameters = {{"InitialR2T", "No"}};
  Tgtd tgtd(options);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  // One block of a fixed value, put at byte 512, which is LBA 1. It is the mark by which each
  // daemon is shown to serve the same disk.
  std::vector<std::uint8_t> stamp(512, 0x5c);
  ASSERT_TRUE(tgtd.WriteBacking(512, stamp));
  auto login = [&] {
    RawLoginOptions o = Options(tgtd, TargetAuth::Chap);
    o.chapName = in.user;
    o.chapSecret = in.secret;
    return o;
  };
  std::string initialR2T;
  // Logs in with CHAP, notes the InitialR2T answer for a later check, and reads LBA 1. A true
  // result therefore covers the account and the disk in one go.
  auto readsTheStamp = [&](RawInitiator& initiator) {
    RawLoginResult result = initiator.Login(login());
    if (!result.completed) return false;
    for (const auto& [key, value] : result.operationalAnswer) {
      if (key == "InitialR2T") initialR2T = value;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {  // the first meets the unit attention
      auto read = initiator.Command({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 1, true, 512);
      // The first good read decides. A read that ends with another status is tried once more, and
      // after two of them the result is false.
      if (read.finished && read.status == 0) return read.data == stamp;
    }
    return false;
  };

  RawInitiator before(tgtd.Address(), tgtd.Port());
  ASSERT_TRUE(readsTheStamp(before));
  const pid_t first = tgtd.Pid();
  const int control = tgtd.ControlPort();
  const std::uint16_t port = tgtd.Port();
  // Restart() blocks until the new daemon is up, so the time around the call must contain the 300
  // ms for which the target was to stay down.
  const auto down = std::chrono::steady_clock::now();
  ASSERT_TRUE(tgtd.Restart(std::chrono::milliseconds(300))) << tgtd.Error();
  EXPECT_GE(std::chrono::steady_clock::now() - down, std::chrono::milliseconds(300));
  EXPECT_NE(kill(first, 0), 0) << "the first daemon still runs";
  EXPECT_NE(tgtd.Pid(), first);
  EXPECT_EQ(tgtd.ControlPort(), control);
  EXPECT_EQ(tgtd.Port(), port);
  // The old connection is gone with its daemon.
  auto stale = before.Command({0x00, 0, 0, 0, 0, 0}, 1, false, 0);
  // The command must come back as unfinished, not hang, once the peer has closed the connection.
  EXPECT_FALSE(stale.finished);
  RawInitiator after(tgtd.Address(), tgtd.Port());
  EXPECT_TRUE(readsTheStamp(after));
  EXPECT_EQ(initialR2T, "No");

  // Two restarts queued behind a flag this thread sets.
  std::atomic<bool> go{false};
  tgtd.RestartWhen([&] { return go.load(); }, std::chrono::milliseconds(100));
  // This condition holds at once, yet the restart must wait its turn behind the first one.
  tgtd.RestartWhen([] { return true; }, std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still zero after 100 ms: the queue is held up by its first entry, and the direct Restart()
  // above is not part of this count.
  EXPECT_EQ(tgtd.Restarts(), 0);
  go = true;
  // Polls for up to 500 * 20 ms = 10 s, and goes on until nothing is pending and both restarts are
  // counted.
  for (int i = 0; i < 500 && (tgtd.RestartsPending() || tgtd.Restarts() < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(tgtd.Restarts(), 2);
  EXPECT_TRUE(tgtd.RestartErrors().empty());
  // A daemon that died along with the restart that made it would be gone after this pause, and the
  // login below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawInitiator last(tgtd.Address(), tgtd.Port());
  EXPECT_TRUE(readsTheStamp(last));
  const pid_t third = tgtd.Pid();
  // Stopped explicitly so that the checks for the process and the lock file can run while the
  // harness object still exists.
  tgtd.Stop();
  EXPECT_NE(kill(third, 0), 0) << "the last daemon still runs";
  EXPECT_FALSE(std::filesystem::exists("/run/tgtd/socket." + std::to_string(control) + ".lock"));
}

// The server side of a private network: the daemon runs in that namespace
// on its address, with its disk at the LUN asked for, and tgtadm still
// reaches it from here; at the end the namespace holds no process.
TEST(Tgtd, ServesFromANetworkNamespaceOnAnAddressThere) {
  REQUIRE_TGTD();
  testing_support::DhcpTestNetwork network;
  // A host that cannot build the private network skips this test, whereas a missing tgtd fails it.
  if (!network.Ok()) GTEST_SKIP() << network.Reason();
  const std::string netns = network.ServerLink().netns;
  // The link gives a path, but ip netns wants the bare name, the part after the last slash.
  // Without a slash rfind gives npos, npos + 1 wraps to 0, and the whole string is kept.
  const std::string name = netns.substr(netns.rfind('/') + 1);
  pid_t pid;
  {
    TgtdOptions options;
    options.netns = name;
    options.address = testing_support::DhcpTestNetwork::kServerAddress;
    options.port = 3260;  // the namespace's own: nobody else can hold it
    options.lun = 2;
    Tgtd tgtd(options);
    ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
    pid = tgtd.Pid();
    EXPECT_EQ(tgtd.Port(), 3260);
    EXPECT_EQ(tgtd.Lun(), 2u);
    std::string pids;
    ASSERT_EQ(testing_support::DhcpTestNetwork::Run({"ip", "netns", "pids", name}, &pids), 0);
    EXPECT_NE((" " + pids).find(" " + std::to_string(pid) + "\n"), std::string::npos) << pids;

    // Held by pointer because it must be created inside the namespace scope but used after it.
    std::unique_ptr<RawInitiator> initiator;
    {
      // A socket stays in the network namespace where it was created. Connecting within this scope
      // is enough, and the commands later work from the thread's usual namespace.
      hosted::NetnsScope scope(netns);
      ASSERT_TRUE(scope.Ok());
      initiator = std::make_unique<RawInitiator>(tgtd.Address(), tgtd.Port());
    }
    ASSERT_TRUE(initiator->Connected());
    ASSERT_TRUE(initiator->Login(Options(tgtd)).completed);
    (void)initiator->Command({0x00, 0, 0, 0, 0, 0}, tgtd.Lun(), false, 0);  // the unit attention
    std::vector<std::uint8_t> other(4096, 0xa5);
    // Byte 8 * 512 is LBA 8, the address in the read below, whose 8 blocks make up the 4096 bytes.
    ASSERT_TRUE(tgtd.WriteBacking(8 * 512, other));
    auto read = initiator->Command({0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0}, tgtd.Lun(), true, 4096);
    ASSERT_TRUE(read.finished);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.data, other);
  }
  EXPECT_NE(kill(pid, 0), 0) << "tgtd still running";
  std::string pids;
  (void)testing_support::DhcpTestNetwork::Run({"ip", "netns", "pids", name}, &pids);
  // An empty list means that no helper process of the daemon was left in the namespace either.
  EXPECT_EQ(pids, "");
}

// The same conversations with the project's test target and with tgtd:
// what the engine's tests take from the one holds for the other.
struct PeerUnderTest {
  // Becomes the last part of the test's name, so it must be made of characters that gtest allows
  // there.
  const char* name;
  // True picks a tgtd process, false the project's own IscsiTestTarget.
  bool real;
};

// Start() fills either tgtd_ or target_ and copies the address, port and target name into common
// members. The test bodies use these and need not know which peer they talk to.
class BothTargets : public ::testing::TestWithParam<PeerUnderTest> {
 protected:
  static constexpr const char* kUser = "fw-initiator";
  static constexpr const char* kSecret = "initiator-secret-1";
  static constexpr const char* kTargetUser = "fw-target";
  static constexpr const char* kTargetSecret = "target-secret-12";

  // Must be called first in each test. It returns void because the ASSERT macros need that.
  void Start(bool chap) {
    if (GetParam().real) {
      REQUIRE_TGTD();
      TgtdOptions options;
      if (chap) {
        options.incoming = TgtdAccount{kUser, kSecret};
        options.outgoing = TgtdAccount{kTargetUser, kTargetSecret};
      }
      tgtd_ = std::make_unique<Tgtd>(options);
      ASSERT_TRUE(tgtd_->Ok()) << tgtd_->Error();
      address_ = tgtd_->Address();
      port_ = tgtd_->Port();
      name_ = tgtd_->TargetName();
    } else {
      IscsiTargetConfig config = TgtdLikeConfig();
      // The names and secrets below are set in either case; this field decides whether the target
      // asks for them.
      config.auth = chap ? TargetAuth::Chap : TargetAuth::None;
      config.initiatorChapName = kUser;
      config.initiatorChapSecret = kSecret;
      config.targetChapName = kTargetUser;
      config.targetChapSecret = kTargetSecret;
      // 16 MiB in blocks of 512 bytes, which is 32768 blocks.
      config.blockCount = (16u << 20) / 512;
      target_ = std::make_unique<IscsiTestTarget>(config);
      ASSERT_TRUE(target_->Ok());
      address_ = target_->Address();
      port_ = target_->Port();
      name_ = target_->TargetName();
    }
  }
  // Reads the medium without going through iSCSI, from the backing file or from the test target's
  // disk at LUN 1. The range offset + n must lie within the disk.
  std::vector<std::uint8_t> DiskBytes(std::uint64_t offset, std::size_t n) {
    if (tgtd_) return tgtd_->ReadBacking(offset, n);
    auto disk = target_->Disk(1);
    return std::vector<std::uint8_t>(disk.begin() + std::ptrdiff_t(offset),
                                     disk.begin() + std::ptrdiff_t(offset + n));
  }
  // Only builds the options; the login itself is made by RawInitiator. The operational keys stay
  // at their defaults, which the key test below relies on.
  RawLoginOptions Login(TargetAuth auth, std::string secret = kSecret) {
    RawLoginOptions options;
    options.targetName = name_;
    options.auth = auth;
    options.chapName = kUser;
    options.chapSecret = secret;
    options.targetSecret = kTargetSecret;
    return options;
  }

  std::unique_ptr<Tgtd> tgtd_;
  std::unique_ptr<IscsiTestTarget> target_;
  std::string address_, name_;
  std::uint16_t port_ = 0;
};

TEST_P(BothTargets, LoginAnswersTheOperationalKeysAlike) {
  Start(false);
  RawInitiator initiator(address_, port_);
  RawLoginResult login = initiator.Login(Login(TargetAuth::None));
  ASSERT_TRUE(login.completed);
  EXPECT_EQ(FindKey(login.securityAnswer, "AuthMethod"), "None");
  EXPECT_TRUE(FindKey(login.securityAnswer, "TargetPortalGroupTag").has_value());
  // The target hands out a nonzero session handle when it completes the login of a new session.
  EXPECT_NE(login.tsih, 0);
  // Every offered key is answered but MaxRecvDataSegmentLength, which tgtd
  // leaves out; InitialR2T comes back Yes.
  std::string answered;
  // Collected just for the failure messages, so that a missing key is reported next to what was
  // answered.
  for (const auto& [key, value] : login.operationalAnswer) answered += key + "=" + value + " ";
  for (const auto& [key, offer] : RawLoginOptions{}.operational) {
    SCOPED_TRACE(key);
    // Both sides are booleans: an answer must be present for every offered key except that one,
    // and must be absent for it.
    EXPECT_EQ(FindKey(login.operationalAnswer, key).has_value(), key != "MaxRecvDataSegmentLength") << answered;
  }
  EXPECT_EQ(FindKey(login.operationalAnswer, "InitialR2T"), "Yes");
  // Together with the loop above this rules out extra keys and keys answered twice.
  EXPECT_EQ(login.operationalAnswer.size(), RawLoginOptions{}.operational.size() - 1) << answered;
}

TEST_P(BothTargets, ChapLoginsAndAWrongSecret) {
  Start(true);
  struct Case {
    const char* name;
    TargetAuth auth;
    std::string secret;
    bool completes;
  };
  const Case cases[] = {
      {"one-way", TargetAuth::Chap, kSecret, true},
      {"mutual", TargetAuth::MutualChap, kSecret, true},
      {"wrong secret", TargetAuth::Chap, std::string(kSecret) + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawInitiator initiator(address_, port_);
    // The secret is passed per case; the wrong one is the right one with a character added, so
    // that nothing else differs from the one-way login.
    RawLoginResult login = initiator.Login(Login(c.auth, c.secret));
    EXPECT_EQ(login.completed, c.completes);
    if (c.auth == TargetAuth::MutualChap) {
      EXPECT_TRUE(login.targetProved);
    }
    if (!c.completes) {
      EXPECT_EQ(login.statusClass, 2);
      EXPECT_EQ(login.statusDetail, 1) << "authentication failure";
    }
  }
}

TEST_P(BothTargets, WritesAndReadsBackAfterTheUnitAttention) {
  Start(false);
  RawInitiator initiator(address_, port_);
  ASSERT_TRUE(initiator.Login(Login(TargetAuth::None)).completed);
  auto attention = initiator.Command({0x00, 0, 0, 0, 0, 0}, 1, false, 0);
  ASSERT_TRUE(attention.finished);
  // Status 2 is CHECK CONDITION. Here the attention is required from both peers, not just
  // tolerated.
  EXPECT_EQ(attention.status, 2);
  ASSERT_GE(attention.sense.size(), 14u);
  EXPECT_EQ(attention.sense[2] & 0x0f, 0x06);
  // Byte 12 is the additional sense code, and 0x29 stands for a power-on or reset. Reading it is
  // why at least 14 bytes are asked for above.
  EXPECT_EQ(attention.sense[12], 0x29);
  // One block, a few blocks, one block more than 64 KiB, and 1 MiB, so that transfers of one piece
  // and of many are both covered.
  for (std::uint32_t bytes : {512u, 8192u, 65536u + 512u, 1024u * 1024u}) {
    SCOPED_TRACE(bytes);
    std::vector<std::uint8_t> pattern(bytes);
    for (std::size_t i = 0; i < bytes; ++i) pattern[i] = std::uint8_t(i * 31 + bytes + (i >> 12));
    std::uint16_t blocks = std::uint16_t(bytes / 512);
    // The block count goes in big-endian: 65536 + 512 bytes are 129 blocks, bytes 0x00 0x81, and 1
    // MiB is 2048 blocks, bytes 0x08 0x00.
    std::vector<std::uint8_t> write = {0x2a, 0, 0, 0, 0, 64, 0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
    auto written = initiator.Command(write, 1, false, 0, pattern);
    ASSERT_TRUE(written.finished);
    EXPECT_EQ(written.status, 0);
    // The medium is checked before the read, since a write and a read that misplace data in the
    // same way would otherwise cancel out.
    EXPECT_EQ(DiskBytes(64 * 512, bytes), pattern);
    std::vector<std::uint8_t> read = write;
    // READ(10) and WRITE(10) share their layout, so changing the opcode is enough to read back the
    // same blocks.
    read[0] = 0x28;
    auto back = initiator.Command(read, 1, true, bytes);
    ASSERT_TRUE(back.finished);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.data, pattern);
  }
}

// The third argument names the instances after the peer, so a failure reads as TestTarget or Tgtd
// and not as an index.
INSTANTIATE_TEST_SUITE_P(Peers, BothTargets,
                         ::testing::Values(PeerUnderTest{"TestTarget", false}, PeerUnderTest{"Tgtd", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hosted::testing
