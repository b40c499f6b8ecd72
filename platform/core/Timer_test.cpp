/*
 * Tests timers from the outside: they are armed through the boot services, the virtual clock is
 * moved by hand, and the outcome is read in one of two ways. A timer without a notification is
 * polled for its signal, while one with a notification appends the clock reading, or a label, to a
 * vector reached through its context. Times are in clock ticks of 100 ns, and most checks stand
 * one tick before a deadline and then on it.
 */
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "testing/PlatformFixture.h"

namespace {

using hosted::kTicksPerSecond;
using testing_support::PlatformTest;

struct Ticks {
  // Clock readings in the order the notifications ran.
  std::vector<UINT64> at;
};

// Records when the notification runs, not the deadline it was armed for, so a late firing shows up
// as a different number.
VOID EFIAPI RecordTime(EFI_EVENT, VOID* context) {
  static_cast<Ticks*>(context)->at.push_back(hosted::Platform::Current().clock().Now());
}

// Gives each test two unarmed timers: polled_ has no notification and is read with Fired, and
// notified_ writes to ticks_ at TPL_CALLBACK.
class TimerTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &polled_), EFI_SUCCESS);
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordTime, &ticks_, &notified_),
              EFI_SUCCESS);
  }
  // Closes both events before the base fixture's own teardown, the reverse of the order in SetUp.
  void TearDown() override {
    EXPECT_EQ(bs()->CloseEvent(polled_), EFI_SUCCESS);
    EXPECT_EQ(bs()->CloseEvent(notified_), EFI_SUCCESS);
    PlatformTest::TearDown();
  }
  // Whether the polled timer is signalled, without letting the idle step
  // move the clock (a single look never does).
  bool Fired() { return platform().events().Check(polled_) == EFI_SUCCESS; }

  EFI_EVENT polled_ = nullptr;
  EFI_EVENT notified_ = nullptr;
  // The notified timer holds this address as its context, so it has to live until that event is
  // closed.
  Ticks ticks_;
};

TEST_F(TimerTest, RelativeTimerFiresOnceAtItsDeadline) {
  ASSERT_EQ(bs()->SetTimer(polled_, TimerRelative, 160000000), EFI_SUCCESS);
  platform().clock().Advance(160000000 - 1);
  EXPECT_FALSE(Fired());
  platform().clock().Advance(1);
  EXPECT_TRUE(Fired());
  // Had the timer stayed armed, a jump this long would fire it again.
  platform().clock().Advance(1000 * kTicksPerSecond);
  EXPECT_FALSE(Fired());
}

// Wherever the clock stands within a tick period, a relative 0 waits for
// the next interrupt, never for less than one tick and never signals at once.
TEST_F(TimerTest, RelativeZeroFiresAtTheNextTickNotAtOnce) {
  using hosted::kTimerTickPeriod;
  struct Case {
    const char* name;
    UINT64 start;  // clock when the timer is set
  };
  const Case cases[] = {{"on a tick", 3 * kTimerTickPeriod},
                        {"just after a tick", 4 * kTimerTickPeriod + 1},
                        {"just before a tick", 6 * kTimerTickPeriod - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is moved to absolute times, so the rows must be in rising order: each start lies
    // past the tick on which the row before it ended.
    platform().clock().AdvanceTo(c.start);
    // The same rounding as in SetTimer: a start of 3 periods gives 4, 4 periods and one tick gives
    // 5, and 6 periods less one tick gives 6.
    UINT64 tick = c.start / kTimerTickPeriod * kTimerTickPeriod + kTimerTickPeriod;
    ticks_.at.clear();
    ASSERT_EQ(bs()->SetTimer(polled_, TimerRelative, 0), EFI_SUCCESS);
    ASSERT_EQ(bs()->SetTimer(notified_, TimerRelative, 0), EFI_SUCCESS);
    EXPECT_FALSE(Fired());
    VOID* p = nullptr;  // any boot service: a look at the timers
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 1, &p), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    EXPECT_TRUE(ticks_.at.empty());
    platform().clock().AdvanceTo(tick - 1);
    EXPECT_FALSE(Fired());
    EXPECT_TRUE(ticks_.at.empty());
    platform().clock().AdvanceTo(tick);
    EXPECT_TRUE(Fired());
    EXPECT_EQ(ticks_.at, (std::vector<UINT64>{tick}));
    EXPECT_FALSE(Fired());
  }
}

TEST_F(TimerTest, PeriodicTimerTicksOncePerPeriodCrossed) {
  ASSERT_EQ(bs()->SetTimer(notified_, TimerPeriodic, kTicksPerSecond), EFI_SUCCESS);
  platform().clock().Advance(kTicksPerSecond / 2);
  EXPECT_TRUE(ticks_.at.empty());
  // Going from 0.5 s to 3.5 s crosses three deadlines, and the recorded times show that the clock
  // stood on each of them. One plain jump would give a single firing at 3.5 s.
  platform().clock().Advance(3 * kTicksPerSecond);
  EXPECT_EQ(ticks_.at, (std::vector<UINT64>{kTicksPerSecond, 2 * kTicksPerSecond, 3 * kTicksPerSecond}));
  ASSERT_EQ(bs()->SetTimer(notified_, TimerCancel, 0), EFI_SUCCESS);
  platform().clock().Advance(10 * kTicksPerSecond);
  EXPECT_EQ(ticks_.at.size(), 3u);
}

// Every tick, and only once per tick however often the timers are looked at
// (a notification that calls services must not run again at once).
TEST_F(TimerTest, PeriodicZeroFiresAtEveryTick) {
  using hosted::kTimerTickPeriod;
  // Starting in the middle of a tick period tells the two possible grids apart: the first firing
  // belongs at 1 period, on the tick, and not at 1.5 periods, one period after the call.
  platform().clock().AdvanceTo(kTimerTickPeriod / 2);
  ASSERT_EQ(bs()->SetTimer(notified_, TimerPeriodic, 0), EFI_SUCCESS);
  // Stall(0) is a service entry that looks at the timers without moving the clock.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bs()->Stall(0), EFI_SUCCESS);
  EXPECT_TRUE(ticks_.at.empty());
  platform().clock().Advance(3 * kTimerTickPeriod);
  EXPECT_EQ(ticks_.at, (std::vector<UINT64>{kTimerTickPeriod, 2 * kTimerTickPeriod, 3 * kTimerTickPeriod}));
  // The next deadline is already at 4 periods, so looking again at 3 periods finds nothing due.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bs()->Stall(0), EFI_SUCCESS);
  EXPECT_EQ(ticks_.at.size(), 3u);
  ASSERT_EQ(bs()->SetTimer(notified_, TimerCancel, 0), EFI_SUCCESS);
  platform().clock().Advance(10 * kTimerTickPeriod);
  EXPECT_EQ(ticks_.at.size(), 3u);
}

TEST_F(TimerTest, SettingAgainReplacesThePendingDeadline) {
  ASSERT_EQ(bs()->SetTimer(polled_, TimerRelative, 10 * kTicksPerSecond), EFI_SUCCESS);
  platform().clock().Advance(5 * kTicksPerSecond);
  ASSERT_EQ(bs()->SetTimer(polled_, TimerRelative, 10 * kTicksPerSecond), EFI_SUCCESS);
  // The clock is now at 11 s, past the first deadline of 10 s but short of the new one at 15 s.
  platform().clock().Advance(6 * kTicksPerSecond);
  EXPECT_FALSE(Fired());
  platform().clock().Advance(4 * kTicksPerSecond);
  EXPECT_TRUE(Fired());
}

TEST_F(TimerTest, SetTimerRefusesNonTimersAndUnknownTypes) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs()->SetTimer(plain, TimerRelative, 1), EFI_INVALID_PARAMETER);
  // The event is a proper timer here, so the refusal comes from the type: 3 matches no case in
  // SetTimer and reaches its last return.
  EXPECT_EQ(bs()->SetTimer(polled_, static_cast<EFI_TIMER_DELAY>(3), 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseEvent(plain), EFI_SUCCESS);
}

TEST_F(TimerTest, StallMovesTheVirtualClockAndFiresTimers) {
  ASSERT_EQ(bs()->SetTimer(notified_, TimerRelative, 5000), EFI_SUCCESS);  // 500 us
  ASSERT_EQ(bs()->Stall(400), EFI_SUCCESS);
  EXPECT_TRUE(ticks_.at.empty());
  // The two stalls add up to 600 us, or 6000 ticks. The timer still records 5000, so the stall
  // stops at the deadline on its way and then runs to its full length.
  ASSERT_EQ(bs()->Stall(200), EFI_SUCCESS);
  EXPECT_EQ(ticks_.at, (std::vector<UINT64>{5000}));
  EXPECT_EQ(platform().clock().Now(), 6000u);
}

TEST_F(TimerTest, TimersDueWhileTheLevelIsHighFireOnRestore) {
  ASSERT_EQ(bs()->SetTimer(notified_, TimerRelative, 100), EFI_SUCCESS);
  // The notification belongs to TPL_CALLBACK, which is below TPL_NOTIFY, so it has to wait until
  // the level drops.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  platform().clock().Advance(100);
  EXPECT_TRUE(ticks_.at.empty());
  bs()->RestoreTPL(old);
  EXPECT_EQ(ticks_.at.size(), 1u);
}

TEST_F(TimerTest, ClosingAnArmedTimerCancelsIt) {
  EFI_EVENT timer = nullptr;
  Ticks own;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordTime, &own, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerPeriodic, 10), EFI_SUCCESS);
  ASSERT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
  // Left armed, the timer would cross ten deadlines here and write to own.
  platform().clock().Advance(100);
  EXPECT_TRUE(own.at.empty());
  // Asking from time 0 would report an armed timer at any later deadline. A closed event must
  // leave the armed list, since that list holds plain pointers.
  EXPECT_FALSE(platform().events().NextTimerDeadlineAfter(0).has_value());
}

// What ArmTheOther needs to set a timer: the service table and the event to arm.
struct ArmOnNotify {
  EFI_BOOT_SERVICES* bs;
  EFI_EVENT timer;
};

// Calls SetTimer from inside a notification, after ProcessTimers has renewed its earliest
// deadline, so the new timer has to lower that value again.
VOID EFIAPI ArmTheOther(EFI_EVENT, VOID* context) {
  auto* a = static_cast<ArmOnNotify*>(context);
  (void)a->bs->SetTimer(a->timer, TimerRelative, 10);
}

// Service entries skip the walk over the events until the earliest armed
// deadline: a timer set later for sooner, also from another timer's
// notification, still fires on its own tick.
TEST_F(TimerTest, ATimerSetForSoonerThanTheOthersFiresOnTime) {
  ASSERT_EQ(bs()->SetTimer(notified_, TimerRelative, 1000000), EFI_SUCCESS);
  platform().clock().Advance(100);
  EXPECT_FALSE(Fired());
  // Set at 100 for 110, while the earliest known deadline is still 1000000. If SetTimer did not
  // lower it, the look at 110 would be skipped.
  ASSERT_EQ(bs()->SetTimer(polled_, TimerRelative, 10), EFI_SUCCESS);
  platform().clock().Advance(9);
  EXPECT_FALSE(Fired());
  platform().clock().Advance(1);
  EXPECT_TRUE(Fired());

  EFI_EVENT arming = nullptr;
  ArmOnNotify arm{bs(), polled_};
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArmTheOther, &arm, &arming), EFI_SUCCESS);
  // Set at 110, this one fires at 160 and its notification arms polled_ for 170. The looks that
  // follow are at 160, 169 and 170.
  ASSERT_EQ(bs()->SetTimer(arming, TimerRelative, 50), EFI_SUCCESS);
  platform().clock().Advance(50);
  EXPECT_FALSE(Fired());
  platform().clock().Advance(9);
  EXPECT_FALSE(Fired());
  platform().clock().Advance(1);
  EXPECT_TRUE(Fired());
  EXPECT_TRUE(ticks_.at.empty()) << "the far timer is not due";
  EXPECT_EQ(bs()->CloseEvent(arming), EFI_SUCCESS);
}

// Context of one timer in the ordering test; the timers share one vector, so it holds their common
// firing order.
struct Labelled {
  std::vector<char>* order;
  char label;
};

VOID EFIAPI RecordLabel(EFI_EVENT, VOID* context) {
  auto* l = static_cast<Labelled*>(context);
  l->order->push_back(l->label);
}

// Timers that fall due at one look fire by deadline and, at the same
// deadline, in the order they were created, whatever the order in which
// they were armed, cancelled and armed again.
TEST_F(TimerTest, TimersDueAtOneLookFireByDeadlineThenByCreation) {
  std::vector<char> order;
  Labelled labels[] = {{&order, 'a'}, {&order, 'b'}, {&order, 'c'}, {&order, 'd'}, {&order, 'e'}};
  EFI_EVENT timers[5] = {};
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordLabel, &labels[i], &timers[i]),
              EFI_SUCCESS);
  struct Arming {
    int timer;
    EFI_TIMER_DELAY type;
    UINT64 ticks;
  };
  // The deadlines end up as a 20, b 10, c 10, d 20 and e 30. The first setting of e, at 5, is
  // cancelled and must leave no trace.
  const Arming armings[] = {{2, TimerRelative, 10}, {3, TimerRelative, 20}, {4, TimerRelative, 5},
                            {1, TimerRelative, 10}, {0, TimerRelative, 20}, {4, TimerCancel, 0},
                            {4, TimerRelative, 30}};
  for (const Arming& a : armings) ASSERT_EQ(bs()->SetTimer(timers[a.timer], a.type, a.ticks), EFI_SUCCESS);
  platform().clock().Elapse(25);  // no look on the way
  VOID* p = nullptr;              // the next service entry looks
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 1, &p), EFI_SUCCESS);
  // b comes before c and a before d although c and d were armed first: creation order breaks both
  // ties.
  EXPECT_EQ(order, (std::vector<char>{'b', 'c', 'a', 'd'}));
  platform().clock().Advance(5);
  EXPECT_EQ(order, (std::vector<char>{'b', 'c', 'a', 'd', 'e'}));
  EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
  for (EFI_EVENT t : timers) EXPECT_EQ(bs()->CloseEvent(t), EFI_SUCCESS);
}

}  // namespace
