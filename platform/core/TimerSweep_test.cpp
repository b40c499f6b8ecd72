// A timer made due at a chosen service call: the notification runs there, on
// the virtual clock, as the TPL allows; sweeping the call over a path finds
// the one gap where a notification meets freed state.
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

using hosted::kTicksPerSecond;
using testing_support::PlatformTest;

class TimerSweepTest : public PlatformTest {
 protected:
  struct Port {
    EFI_EVENT timer = nullptr;
    UINT32* counters = nullptr;  // pool memory the notification reads
    int calls = 0;               // service calls made so far by the path
    std::vector<int> firedAfter;  // the value of `calls` at each notification
    std::vector<EFI_TPL> tpls;
    bool sawFreedMemory = false;
  };

  static VOID EFIAPI Poll(EFI_EVENT, VOID* context) {
    auto* port = static_cast<Port*>(context);
    port->firedAfter.push_back(port->calls);
    port->tpls.push_back(hosted::Platform::Current().events().CurrentTpl());
    if (port->counters == nullptr) return;
    // A firmware tick would read freed pool here; the test only records it.
    if (!hosted::Platform::Current().pool().IsLiveBlock(port->counters)) port->sawFreedMemory = true;
  }

  void OpenPort(Port& port) {
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Poll, &port, &port.timer), EFI_SUCCESS);
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 16, reinterpret_cast<VOID**>(&port.counters)), EFI_SUCCESS);
    ASSERT_EQ(bs()->SetTimer(port.timer, TimerPeriodic, kTicksPerSecond), EFI_SUCCESS);
  }
  // A service call of the path that touches nothing of the port, allowed
  // at every level.
  void Step(Port& port) {
    (void)bs()->SignalEvent(plain_);
    ++port.calls;
  }

  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &plain_), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(bs()->CloseEvent(plain_), EFI_SUCCESS);
    PlatformTest::TearDown();
  }
  EFI_EVENT plain_ = nullptr;
};

// Two teardowns of the same port; the sweep finds the gap of the wrong one
// and nothing in the right one, and ends where the timer is gone.
TEST_F(TimerSweepTest, ASweepRunsTheTickBetweenEveryPairOfCallsOfAPath) {
  struct Row {
    const char* name;
    bool freeFirst;
    std::vector<int> faultyGaps;  // calls made when the tick saw freed memory
  } rows[] = {
      // The tick at the free's next call, and at the cancel's own entry,
      // which comes before the cancel takes effect.
      {"freed before the timer is cancelled", true, {2, 3}},
      {"timer closed before the memory is freed", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> faultyGaps;
    std::size_t nth = 1;
    for (;; ++nth) {
      SCOPED_TRACE("tick at call " + std::to_string(nth));
      Port port;
      OpenPort(port);
      UINT64 clockBefore = platform().clock().Now();
      ASSERT_EQ(platform().events().MakeTimerDueAtCall(port.timer, nth), EFI_SUCCESS);
      Step(port);
      if (row.freeFirst) {
        (void)bs()->FreePool(port.counters);
        ++port.calls;
        Step(port);
        (void)bs()->SetTimer(port.timer, TimerCancel, 0);
        ++port.calls;
        (void)bs()->CloseEvent(port.timer);
        ++port.calls;
      } else {
        (void)bs()->SetTimer(port.timer, TimerCancel, 0);
        ++port.calls;
        (void)bs()->CloseEvent(port.timer);
        ++port.calls;
        Step(port);
        (void)bs()->FreePool(port.counters);
        ++port.calls;
      }
      Step(port);
      bool fired = platform().events().SweptTimerFired();
      EXPECT_EQ(platform().clock().Now(), clockBefore) << "the tick came without the clock moving";
      if (!fired) {
        EXPECT_TRUE(port.firedAfter.empty());
        break;
      }
      // Due at the nth call: nth - 1 calls had been made, once only.
      EXPECT_EQ(port.firedAfter, std::vector<int>{int(nth) - 1});
      EXPECT_EQ(port.tpls, std::vector<EFI_TPL>{TPL_CALLBACK});
      if (port.sawFreedMemory) faultyGaps.push_back(int(nth) - 1);
    }
    EXPECT_EQ(faultyGaps, row.faultyGaps);
    // The sweep ended at the first call after the timer was cancelled.
    EXPECT_EQ(nth, row.freeFirst ? 5u : 3u);
  }
}

TEST_F(TimerSweepTest, TheTickKeepsTheTplRulesAndWhatTheTimerIs) {
  struct Row {
    const char* name;
    EFI_TPL levelAtTheCall;      // raised before the path's calls
    bool cancelFirst;            // the timer is cancelled before the tick comes
    std::vector<int> firedAfter;  // where the notification ran
  } rows[] = {
      {"at application level it runs at the call", TPL_APPLICATION, false, {1}},
      // Raised to TPL_CALLBACK: signalled at the call, run by the RestoreTPL
      // that ends the path (after its three calls).
      {"at its own level it waits for the restore", TPL_CALLBACK, false, {3}},
      // Masked at TPL_HIGH_LEVEL, the tick goes to the first call after the
      // restore: the notification runs there.
      {"at high level it waits for the next call", TPL_HIGH_LEVEL, false, {4}},
      {"a cancelled timer does not fire", TPL_APPLICATION, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Port port;
    OpenPort(port);
    if (row.cancelFirst) ASSERT_EQ(bs()->SetTimer(port.timer, TimerCancel, 0), EFI_SUCCESS);
    EFI_TPL old = bs()->RaiseTPL(row.levelAtTheCall);
    ASSERT_EQ(platform().events().MakeTimerDueAtCall(port.timer, 2), EFI_SUCCESS);
    Step(port);
    Step(port);
    Step(port);
    bs()->RestoreTPL(old);
    ++port.calls;
    Step(port);
    EXPECT_EQ(port.firedAfter, row.firedAfter);
    EXPECT_EQ(platform().events().SweptTimerFired(), !row.firedAfter.empty());
    if (!row.cancelFirst) {
      // Still periodic, a period after the tick; the real deadline is gone.
      port.firedAfter.clear();
      platform().clock().Advance(kTicksPerSecond - 1);
      EXPECT_TRUE(port.firedAfter.empty());
      platform().clock().Advance(1);
      EXPECT_EQ(port.firedAfter.size(), 1u);
    }
    EXPECT_EQ(bs()->CloseEvent(port.timer), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePool(port.counters), EFI_SUCCESS);
  }
}

// A timer armed within the path: the calls before the arming pass it by,
// and the sweep goes on as long as the path has an nth call.
TEST_F(TimerSweepTest, ATimerArmedWithinThePathFiresFromItsArmingOn) {
  std::vector<std::size_t> firedAt, reachedAt;
  for (std::size_t nth = 1; nth < 10; ++nth) {
    SCOPED_TRACE("tick at call " + std::to_string(nth));
    Port port;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &port.timer), EFI_SUCCESS);
    ASSERT_EQ(platform().events().MakeTimerDueAtCall(port.timer, nth), EFI_SUCCESS);
    Step(port);
    Step(port);
    ASSERT_EQ(bs()->SetTimer(port.timer, TimerRelative, 30 * kTicksPerSecond), EFI_SUCCESS);  // call 3
    Step(port);
    Step(port);
    if (platform().events().SweptTimerFired()) firedAt.push_back(nth);
    if (platform().events().SweptCallReached()) reachedAt.push_back(nth);
    (void)platform().events().MakeTimerDueAtCall(nullptr, 0);
    EXPECT_EQ(bs()->CloseEvent(port.timer), EFI_SUCCESS);
  }
  // The arming call's own entry comes before the arming.
  EXPECT_EQ(firedAt, (std::vector<std::size_t>{4, 5}));
  EXPECT_EQ(reachedAt, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
}

TEST_F(TimerSweepTest, RuntimeServicesCountAndARelativeTimerFiresOnce) {
  Port port;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Poll, &port, &port.timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(port.timer, TimerRelative, 100 * kTicksPerSecond), EFI_SUCCESS);
  ASSERT_EQ(platform().events().MakeTimerDueAtCall(port.timer, 2), EFI_SUCCESS);
  UINTN size = 0;
  static constexpr EFI_GUID kVendor = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  (void)rt()->GetVariable(u"Nothing", &kVendor, nullptr, &size, nullptr);
  ++port.calls;
  (void)rt()->GetVariable(u"Nothing", &kVendor, nullptr, &size, nullptr);
  ++port.calls;
  EXPECT_EQ(port.firedAfter, std::vector<int>{1});
  EXPECT_TRUE(platform().events().SweptCallReached());
  platform().clock().Advance(200 * kTicksPerSecond);
  EXPECT_EQ(port.firedAfter.size(), 1u) << "a relative timer is spent by its early tick";
  // Only timers can be made due.
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(platform().events().MakeTimerDueAtCall(plain, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseEvent(port.timer), EFI_SUCCESS);
}

}  // namespace
