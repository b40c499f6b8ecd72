// A command's deadline swept over every service call of the command: the
// connection's timer falls due at the nth call of a READ or a WRITE against
// the project's test target. Wherever it lands the command ends as a success
// or a time-out (nothing else), a time-out logs the session in again, the
// next command gets the disk's bytes, and the session holds no more than it
// held before.
#include <gtest/gtest.h>

#include <string>

#include "iscsi/IscsiConnection.h"
#include "iscsi/IscsiEngineTestFixture.h"
#include "lib/base/Memory.h"
#include "platform/core/Events.h"

namespace {

using engine_test::EngineTest;
using engine_test::Pattern;
using engine_test::Request;

struct CommandKind {
  const char* name;
  bool write;
  UINT32 bytes;
};
const CommandKind kCommands[] = {
    {"a READ of one block", false, 512},
    {"a READ of several Data-In PDUs", false, 64 * 1024},
    {"a WRITE with immediate and solicited data", true, 64 * 1024},
};

class IscsiTimerSweepTest : public EngineTest {
 protected:
  struct Sweep {
    std::size_t calls = 0;   // where the deadline landed inside the command
    int timeouts = 0;        // commands that ended in EFI_TIMEOUT
    // Commands that ended in EFI_TIMEOUT although their own deadline did
    // not fall due: a signal left on the connection's timer by the command
    // before, whose deadline fell due after its last look.
    std::vector<std::size_t> stale;
  };

  void SetUp() override {
    EngineTest::SetUp();
    target_ = &StartTarget();
    initial_ = Pattern(128 * 1024, 7);
    target_->FillDisk(0, initial_);
    ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
    // The connection makes its PDU buffers at its first command; every
    // connection after a re-login has them once the check has read.
    Request first = Request::Read(16, 512);
    ASSERT_EQ(Run(first), EFI_SUCCESS);
    loggedIn_ = SettledAccount();
  }

  Sweep SweepCommand(const CommandKind& kind) {
    Sweep sweep;
    std::size_t nth = 1;
    for (; nth < 2000; ++nth) {
      SCOPED_TRACE("deadline at call " + std::to_string(nth));
      EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
      if (Connection() == nullptr) break;
      const UINT32 lba = 16;
      const UINT64 timeout = 30 * hosted::testing::kSecond;
      Request r = kind.write ? Request::Write(lba, Pattern(kind.bytes, UINT8(nth)), timeout)
                             : Request::Read(lba, kind.bytes, timeout);
      EXPECT_EQ(platform().events().MakeTimerDueAtCall(Connection()->Deadline.Timer, nth), EFI_SUCCESS);
      const EFI_STATUS status = Run(r);
      const bool fired = platform().events().SweptTimerFired();
      const bool reached = platform().events().SweptCallReached();
      (void)platform().events().MakeTimerDueAtCall(nullptr, 0);
      EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_TIMEOUT) << "status " << status;
      if (status == EFI_TIMEOUT) {
        ++sweep.timeouts;
        if (!fired) sweep.stale.push_back(nth);
      }
      // The session is logged in again and the next command reads the disk.
      EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
      Request check = Request::Read(lba, kind.bytes);
      EXPECT_EQ(Run(check), EFI_SUCCESS);
      const std::vector<UINT8> disk = target_->Disk(0);
      if (!kind.write || status == EFI_SUCCESS) {
        EXPECT_TRUE(std::equal(check.in.begin(), check.in.end(), disk.begin() + lba * 512));
        if (kind.write) {
          EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), disk.begin() + lba * 512)) << "the written bytes landed";
        }
      } else {
        // A WRITE that timed out may still be carried out by the target
        // after the new login (its connection's tasks end when the target
        // sees the reset): each block reads as before or as some WRITE of
        // the sweep left it, never as anything else.
        for (std::size_t b = 0; b < kind.bytes / 512; ++b) {
          const UINT8* block = check.in.data() + b * 512;
          const UINT8 seed = UINT8(block[0] - UINT8(b * 512 * 13 + b));
          const std::vector<UINT8> written = Pattern(kind.bytes, seed);
          const bool asWritten = std::equal(block, block + 512, written.begin() + b * 512);
          const bool asBefore = std::equal(block, block + 512, initial_.begin() + (lba + b) * 512);
          EXPECT_TRUE(asWritten || asBefore) << "block " << b;
        }
      }
      EXPECT_EQ(SettledAccount(), loggedIn_) << hosted::Describe(platform().TakeAccount());
      // Past the command's last call the deadline no longer lands in it.
      if (!reached || HasFatalFailure()) break;
    }
    EXPECT_LT(nth, 2000u);
    sweep.calls = nth - 1;
    return sweep;
  }

  static std::string Calls(const std::vector<std::size_t>& calls) {
    std::string s;
    for (std::size_t c : calls) s += (s.empty() ? "" : " ") + std::to_string(c);
    return s.empty() ? "none" : s;
  }

  hosted::testing::IscsiTestTarget* target_ = nullptr;
  std::vector<UINT8> initial_;
  hosted::PlatformAccount loggedIn_;
};

TEST_F(IscsiTimerSweepTest, ACommandsDeadlineMayFallDueBetweenAnyTwoOfItsCalls) {
  for (const CommandKind& kind : kCommands) {
    SCOPED_TRACE(kind.name);
    Sweep sweep = SweepCommand(kind);
    EXPECT_GT(sweep.timeouts, 0) << "the sweep reached the command's waits";
    std::printf("[ sweep    ] %s: deadline at %zu calls, %d timed the command out; timed out by the command "
                "before's deadline at calls: %s\n",
                kind.name, sweep.calls, sweep.timeouts, Calls(sweep.stale).c_str());
  }
}

// A deadline that falls due after a command's last look at it (at the
// cancel's own entry, say) leaves the connection's timer signalled; the next
// command must not take that for its own time-out and log in again.
TEST_F(IscsiTimerSweepTest, NoCommandTimesOutOnTheDeadlineOfTheCommandBefore) {
  for (const CommandKind& kind : kCommands) {
    SCOPED_TRACE(kind.name);
    EXPECT_EQ(Calls(SweepCommand(kind).stale), "none");
  }
}

// The login's deadline swept over every call of a login with mutual CHAP:
// one timer serves the connect and every round, each armed and cancelled in
// turn. Wherever it falls due the login succeeds or times out and leaves
// nothing behind.
class IscsiLoginDeadlineSweepTest : public EngineTest {};

TEST_F(IscsiLoginDeadlineSweepTest, TheLoginsDeadlineMayFallDueBetweenAnyTwoOfItsCalls) {
  hosted::testing::IscsiTargetConfig config;
  config.auth = hosted::testing::TargetAuth::MutualChap;
  DefaultChap(ISCSI_CHAP_MUTUAL);
  std::size_t nth = 1;
  int timeouts = 0;
  for (; nth < 2000; ++nth) {
    SCOPED_TRACE("deadline at call " + std::to_string(nth));
    // A target of its own each time, as the host may still hold the last
    // connection's port for a moment after the reset.
    StartTarget(config);
    (void)CopyBytes(Session().ISID, Session().Settings.SessionIsid, sizeof Session().ISID);
    ISCSI_CONNECTION_STATE* connection = OpenConnection(port_->ImageHandle, port_->NicHandle, &Session());
    ASSERT_NE(connection, nullptr);
    LinkConnection(&Session(), connection);
    ASSERT_EQ(platform().events().MakeTimerDueAtCall(connection->Deadline.Timer, nth), EFI_SUCCESS);
    const EFI_STATUS status = LoginConnection(connection);
    const bool reached = platform().events().SweptCallReached();
    const bool fired = platform().events().SweptTimerFired();
    (void)platform().events().MakeTimerDueAtCall(nullptr, 0);
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_TIMEOUT) << "status " << status;
    if (status == EFI_TIMEOUT) {
      ++timeouts;
      EXPECT_TRUE(fired) << "a time-out without the deadline";
    }
    AbortTcpLink(&connection->Transport, &connection->Deadline);
    UnlinkConnection(connection);
    FreeConnection(connection);
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
    ExpectNothingLeft();
    if (!reached || HasFatalFailure()) break;
  }
  EXPECT_LT(nth, 2000u);
  EXPECT_GT(timeouts, 0);
  std::printf("[ sweep    ] a login with mutual CHAP: deadline at %zu calls, %d timed it out\n", nth - 1, timeouts);
}

}  // namespace
