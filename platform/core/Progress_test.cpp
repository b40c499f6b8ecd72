#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "testing/PlatformFixture.h"

namespace {

using hosted::kTicksPerSecond;
using testing_support::PlatformTest;
using SteadyClock = std::chrono::steady_clock;

// A source whose behaviour a test scripts call by call.
class ScriptedSource : public hosted::ProgressSource {
 public:
  // The step receives the number of the call, counted from 1, and the wait offered; its result
  // becomes the answer of Progress.
  explicit ScriptedSource(std::function<bool(int call, int maxWaitMs)> step, bool waitEndsAtProgress = false)
      : step_(std::move(step)), waitEndsAtProgress_(waitEndsAtProgress) {}
  bool Progress(int maxWaitMs) override {
    waits.push_back(maxWaitMs);
    // Read before the step runs, so the entry tells the time at which the source was asked, even
    // if the step signals events or calls services itself.
    clockAtCall.push_back(hosted::Platform::Current().clock().Now());
    // This call is already recorded, so the size of the list is its number: the first call passes
    // 1.
    bool progressed = step_(static_cast<int>(clockAtCall.size()), maxWaitMs);
    if (progressed) ++progressCount;
    return progressed;
  }
  bool WaitEndsAtProgress() const override { return waitEndsAtProgress_; }
  std::vector<UINT64> clockAtCall;
  std::vector<int> waits;  // maxWaitMs of each call
  int progressCount = 0;

 private:
  std::function<bool(int, int)> step_;
  bool waitEndsAtProgress_;
};

class ProgressTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // No notification function: the tests learn that the timer fired only by checking it or
    // waiting for it. It is created unarmed, and each test that needs a deadline sets one.
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer_), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(bs()->CloseEvent(timer_), EFI_SUCCESS);
    PlatformTest::TearDown();
  }
  EFI_EVENT timer_ = nullptr;
};

TEST_F(ProgressTest, PolledTimerLoopEndsOnTheVirtualClockWithoutRealWaiting) {
  ASSERT_EQ(bs()->SetTimer(timer_, TimerRelative, 16 * kTicksPerSecond), EFI_SUCCESS);
  auto start = SteadyClock::now();
  int looks = 0;
  while (bs()->CheckEvent(timer_) == EFI_NOT_READY) ++looks;
  // Sixteen virtual seconds must cost next to no host time; 200 ms leaves room for a slow machine.
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(platform().clock().Now(), 16 * kTicksPerSecond);
  // The clock goes from 0 to the deadline in one step, not in slices.
  EXPECT_EQ(platform().events().ClockJumps(), 1u);
  // A single look at a fresh timer still answers "not yet".
  EXPECT_GE(looks, 1);
}

TEST_F(ProgressTest, ASourceThatKeepsProgressingDelaysTheJump) {
  // With no grace period, only the progress reported by the source can hold the jump back.
  platform().events().SetIdleGracePeriod(std::chrono::milliseconds(0));
  // Calls 1 to 100 report progress; call 101 is the first to find nothing, and from there the
  // clock may jump.
  ScriptedSource source([](int call, int) { return call <= 100; });
  platform().events().AddProgressSource(&source);
  ASSERT_EQ(bs()->SetTimer(timer_, TimerRelative, kTicksPerSecond), EFI_SUCCESS);
  while (bs()->CheckEvent(timer_) == EFI_NOT_READY) {
  }
  platform().events().RemoveProgressSource(&source);
  EXPECT_EQ(source.progressCount, 100);
  // Each progressing call must have seen the clock still at 0, which shows that no jump came
  // between two of them.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(source.clockAtCall[i], 0u) << "call " << i + 1;
  EXPECT_EQ(platform().clock().Now(), kTicksPerSecond);
}

TEST_F(ProgressTest, WithASourceTheJumpWaitsOutTheGracePeriodInRealTime) {
  platform().events().SetIdleGracePeriod(std::chrono::milliseconds(60));
  ScriptedSource idle([](int, int) { return false; });
  platform().events().AddProgressSource(&idle);
  ASSERT_EQ(bs()->SetTimer(timer_, TimerRelative, kTicksPerSecond), EFI_SUCCESS);
  // Taken before the first look, so the grace period lies wholly within the measured span and 60
  // ms is a sound lower bound.
  auto start = SteadyClock::now();
  while (bs()->CheckEvent(timer_) == EFI_NOT_READY) {
  }
  platform().events().RemoveProgressSource(&idle);
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(platform().clock().Now(), kTicksPerSecond);
}

TEST_F(ProgressTest, WaitForEventLetsASourceSignalBeforeAnyTimer) {
  EFI_EVENT arrival = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &arrival), EFI_SUCCESS);
  // Calls 1 to 4 only report progress, call 5 signals the event, and later calls are idle. The
  // wait therefore has to go on asking the source while it progresses, instead of jumping to the
  // timer.
  ScriptedSource peer([&](int call, int) {
    if (call == 5) (void)hosted::Platform::Current().BootServices()->SignalEvent(arrival);
    return call <= 5;
  });
  platform().events().AddProgressSource(&peer);
  ASSERT_EQ(bs()->SetTimer(timer_, TimerRelative, kTicksPerSecond), EFI_SUCCESS);
  // The timer stands first: had it fired as well, the wait would report index 0 instead of 1.
  EFI_EVENT both[2] = {timer_, arrival};
  // Not a valid index for two events, so a result of 1 must have been written by WaitForEvent.
  UINTN index = 99;
  EXPECT_EQ(bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(platform().clock().Now(), 0u);
  platform().events().RemoveProgressSource(&peer);
  EXPECT_EQ(bs()->CloseEvent(arrival), EFI_SUCCESS);
}

TEST_F(ProgressTest, ASourceMayUnregisterItselfWhileItRuns) {
  // The step needs the address of a source that is not built yet. It captures this pointer by
  // reference, so the value assigned below is the one it sees when it runs.
  ScriptedSource* self = nullptr;
  ScriptedSource once([&](int, int) {
    // Removes the source while the event system is still inside its Progress call, so the walk
    // over the sources must not depend on the list staying as it was.
    hosted::Platform::Current().events().RemoveProgressSource(self);
    return true;
  });
  self = &once;
  platform().events().AddProgressSource(&once);
  // The timer was never armed, so both looks answer "not yet". The first runs the source, which
  // removes itself; the second must no longer reach it, hence one recorded call.
  EXPECT_EQ(bs()->CheckEvent(timer_), EFI_NOT_READY);
  EXPECT_EQ(bs()->CheckEvent(timer_), EFI_NOT_READY);
  EXPECT_EQ(once.clockAtCall.size(), 1u);
  EXPECT_FALSE(platform().events().HasProgressSources());
}

// A lone source is looked at without waiting first, then given the wait,
// unless its wait ends as soon as it has anything to do: then it is asked
// once with the whole wait. Two sources always get the look first.
TEST_F(ProgressTest, ALoneSourceWhoseWaitEndsAtProgressIsAskedOnceWithTheWait) {
  struct Row {
    const char* name;
    bool waitEndsAtProgress;
    bool second;  // another source beside it
    // What the first source must be offered, in order, by one poll with 10 ms: {0, 10} is a look
    // and then the whole wait, {10} the whole wait at once, and {0, 5} a look and then half the
    // wait, as two sources are registered.
    std::vector<int> waits;
  };
  const Row rows[] = {
      {"alone", false, false, {0, 10}},
      {"alone, its wait ends at progress", true, false, {10}},
      {"beside another", true, true, {0, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSource source([](int, int) { return false; }, row.waitEndsAtProgress);
    ScriptedSource other([](int, int) { return false; });
    platform().events().AddProgressSource(&source);
    if (row.second) platform().events().AddProgressSource(&other);
    EXPECT_FALSE(platform().events().PollProgressSources(10));
    EXPECT_EQ(source.waits, row.waits);
    // Runs in the rows that never added this source too, so removing an unregistered one has to be
    // harmless.
    platform().events().RemoveProgressSource(&other);
    platform().events().RemoveProgressSource(&source);
  }
}

TEST_F(ProgressTest, VirtualStallTakesInWhatSourcesHaveWithoutWaiting) {
  // Claims progress whenever it is asked without a wait, yet a count of 1 is expected below: the
  // stall looks once and does not repeat until the source is idle.
  ScriptedSource source([](int, int maxWaitMs) { return maxWaitMs == 0; });
  platform().events().AddProgressSource(&source);
  // Stall takes microseconds, so this is 5 seconds, all of which the virtual clock must show
  // afterwards.
  ASSERT_EQ(bs()->Stall(5 * 1000 * 1000), EFI_SUCCESS);
  platform().events().RemoveProgressSource(&source);
  EXPECT_EQ(source.progressCount, 1);
  EXPECT_EQ(platform().clock().Now(), 5 * kTicksPerSecond);
}

class RealClockTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The clock mode is fixed when the platform starts, so the one brought up by the base fixture
    // is stopped and another started with the real clock.
    StopPlatform();
    hosted::PlatformOptions options;
    options.clock = hosted::ClockMode::Real;
    StartPlatform(options);
  }
};

TEST_F(RealClockTest, StallSpendsItsTimeInTheSources) {
  ScriptedSource source([](int, int maxWaitMs) {
    // Uses up the whole wait it is offered and reports nothing, so the time of the stall can pass
    // in here.
    std::this_thread::sleep_for(std::chrono::milliseconds(maxWaitMs));
    return false;
  });
  platform().events().AddProgressSource(&source);
  auto start = SteadyClock::now();
  ASSERT_EQ(bs()->Stall(30 * 1000), EFI_SUCCESS);
  platform().events().RemoveProgressSource(&source);
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(30));
  // The 30 ms must not be handed over in a single call; the source is asked at least twice.
  EXPECT_GE(source.clockAtCall.size(), 2u);
}

TEST_F(RealClockTest, TimersFollowHostTime) {
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 20 * hosted::kTicksPerMillisecond), EFI_SUCCESS);
  auto start = SteadyClock::now();
  UINTN index = 0;
  EXPECT_EQ(bs()->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  // One millisecond less than the timer's 20, because the start is read after the timer was armed
  // and part of its time may already have gone.
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(19));
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

// Idle steps tell a far deadline from the host's coarse clock and service
// entries from the full one; the time Advance adds counts in both, and near
// the deadline the full reading decides, so the timer fires on the look that
// first sees it due. An idle step (of a millisecond here) knows a timer is pending
// either way.
TEST_F(RealClockTest, AFarTimerFiresOnTheFirstLookThatFindsItDue) {
  using hosted::kTicksPerMillisecond;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 600 * kTicksPerSecond), EFI_SUCCESS);
  // The advances add up: after the five steps the clock has been moved by 0, 300, 599, 599.9 and
  // 600 seconds. Host time runs on as well, so the fourth step must finish its checks within the
  // remaining tenth of a second.
  struct Step {
    const char* name;
    UINT64 advance;
    bool fired;
  };
  const Step steps[] = {
      {"far off", 0, false},
      {"half way", 300 * kTicksPerSecond, false},
      {"within the coarse clock's margin", 299 * kTicksPerSecond, false},
      {"a tenth of a second before", 900 * kTicksPerMillisecond, false},
      {"due", 100 * kTicksPerMillisecond, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    platform().clock().Elapse(step.advance);  // the next service entry looks
    VOID* p = nullptr;
    // The entry to this service is the look at the timers; the allocation itself does not matter.
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 1, &p), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    // A relative timer that has fired is no longer armed.
    EXPECT_EQ(platform().events().NextTimerDeadlineAfter(0).has_value(), !step.fired);
    // The timer is the only one armed here, so once it has fired an idle step has nothing to wait
    // for.
    EXPECT_EQ(platform().events().Idle(1), step.fired ? hosted::EventSystem::IdleResult::NothingPending
                                                      : hosted::EventSystem::IdleResult::Waited);
  }
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

}  // namespace

namespace {

TEST_F(ProgressTest, ASourceThatWaitsOnAnEventIsNotPolledFromWithinItself) {
  EFI_EVENT inner = timer_;
  int depth = 0, maxDepth = 0;
  // The CheckEvent made inside the step finds nothing and would poll the sources again. If that
  // reached this source while it is still running, depth would become 2; a maximum of 1 also
  // proves that it ran at all.
  ScriptedSource nested([&](int, int) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    (void)hosted::Platform::Current().BootServices()->CheckEvent(inner);
    --depth;
    return false;
  });
  platform().events().AddProgressSource(&nested);
  EXPECT_EQ(bs()->CheckEvent(timer_), EFI_NOT_READY);
  platform().events().RemoveProgressSource(&nested);
  EXPECT_EQ(maxDepth, 1);
}

}  // namespace

namespace {

TEST_F(ProgressTest, TimeSpentBusyBetweenLooksDoesNotUseUpAPeersGracePeriod) {
  platform().events().SetIdleGracePeriod(std::chrono::milliseconds(200));
  // An early look begins an idle streak; then the caller works (no looks)
  // for longer than the grace period before it sends a peer a request.
  EXPECT_EQ(bs()->CheckEvent(timer_), EFI_NOT_READY);
  // If the streak were counted from the look above, 300 ms would already exceed the 200 ms of
  // grace, and the clock would jump to 16 seconds before the peer's answer at 40 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SteadyClock::time_point asked = SteadyClock::now();
  bool answered = false;
  ScriptedSource peer([&](int, int) {
    // Idle until 40 ms after the request, then progress exactly once.
    if (answered || SteadyClock::now() - asked < std::chrono::milliseconds(40)) return false;
    answered = true;
    return true;
  });
  platform().events().AddProgressSource(&peer);
  ASSERT_EQ(bs()->SetTimer(timer_, TimerRelative, 16 * kTicksPerSecond), EFI_SUCCESS);
  // Ends on the answer or on the timer, whichever comes first; the checks below tell which it was.
  while (!answered && bs()->CheckEvent(timer_) == EFI_NOT_READY) {
  }
  platform().events().RemoveProgressSource(&peer);
  EXPECT_TRUE(answered);
  EXPECT_EQ(platform().clock().Now(), 0u);
  EXPECT_EQ(platform().events().ClockJumps(), 0u);
}

}  // namespace

namespace {

TEST_F(ProgressTest, AnEndedWaitLeavesNoIdleLooksBehindForTheNextTimer) {
  // A wait that an in-process completion ends after many looks, with no
  // timer pending and nothing moving the clock.
  EFI_EVENT done = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
  // Each look finds nothing to do. If they still counted after the wait is over, the first look at
  // the timer below could jump straight to its deadline.
  for (int look = 0; look < 40; ++look) ASSERT_EQ(bs()->CheckEvent(done), EFI_NOT_READY);
  ASSERT_EQ(bs()->SignalEvent(done), EFI_SUCCESS);
  // This successful look ends the wait, and with it the idle streak.
  ASSERT_EQ(bs()->CheckEvent(done), EFI_SUCCESS);
  // The next wait's first look at its fresh timer still answers "not yet".
  ASSERT_EQ(bs()->SetTimer(timer_, TimerRelative, 16 * kTicksPerSecond), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(timer_), EFI_NOT_READY);
  EXPECT_EQ(platform().clock().Now(), 0u);
  EXPECT_EQ(bs()->CloseEvent(done), EFI_SUCCESS);
}

}  // namespace

namespace {

// A source that waits on a pipe, as the network services wait on sockets;
// with `outside` false it has no peer at all.
class PipeSource : public hosted::ProgressSource {
 public:
  explicit PipeSource(bool outside = true) : outside_(outside) {
    if (pipe2(fds_, O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeSource() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  bool Progress(int) override {
    ++looks;
    char byte;
    if (read(fds_[0], &byte, 1) != 1) return false;
    ++bytes;
    return true;
  }
  bool WaitsOnDescriptors() const override { return true; }
  void AddWaitDescriptors(std::vector<pollfd>& fds) override {
    if (outside_) fds.push_back(pollfd{fds_[0], POLLIN, 0});
  }
  bool AwaitsOutside() const override { return outside_; }
  int WriteEnd() const { return fds_[1]; }
  int looks = 0;
  int bytes = 0;

 private:
  bool outside_;
  int fds_[2];
};

// A caller that polls a timer which nothing else will move blocks until its
// deadline after its first look, whether the sources have descriptors to
// wait on or none: a handful of looks, not thousands.
TEST_F(RealClockTest, APolledTimerIsWaitedForBlockedUntilItsDeadline) {
  for (bool outside : {true, false}) {
    SCOPED_TRACE(outside ? "a source with a descriptor" : "a source with nothing to wait on");
    PipeSource source(outside);
    platform().events().AddProgressSource(&source);
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 300 * hosted::kTicksPerMillisecond), EFI_SUCCESS);
    auto start = SteadyClock::now();
    int looks = 1;
    while (bs()->CheckEvent(timer) == EFI_NOT_READY) ++looks;
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(299));
    EXPECT_LE(looks, 5);
    platform().events().RemoveProgressSource(&source);
    EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
  }
}

// One poll() waits for every source: the second source's descriptor ends
// the block as soon as it is ready, however far off the deadline is.
TEST_F(RealClockTest, ABlockedLookEndsAtAnySourcesDescriptor) {
  PipeSource quiet, peer;
  platform().events().AddProgressSource(&quiet);
  platform().events().AddProgressSource(&peer);
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 10 * kTicksPerSecond), EFI_SUCCESS);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)write(peer.WriteEnd(), "x", 1);
  });
  auto start = SteadyClock::now();
  while (peer.bytes == 0 && bs()->CheckEvent(timer) == EFI_NOT_READY) {
  }
  auto waited = SteadyClock::now() - start;
  writer.join();
  EXPECT_EQ(peer.bytes, 1);
  EXPECT_GE(waited, std::chrono::milliseconds(99));
  EXPECT_LT(waited, std::chrono::milliseconds(900));
  EXPECT_LE(peer.looks, 10);
  platform().events().RemoveProgressSource(&peer);
  platform().events().RemoveProgressSource(&quiet);
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

// On the virtual clock the grace period is for a peer that can answer;
// sources with none (an exchange on a port with no link) leave the clock
// free to jump at once.
TEST_F(ProgressTest, WithNoPeerThatCouldAnswerTheJumpWaitsNoGracePeriod) {
  platform().events().SetIdleGracePeriod(std::chrono::milliseconds(500));
  struct Row {
    const char* name;
    bool outside;
    bool graceWaited;
  };
  for (const Row& row : {Row{"a peer that could answer", true, true}, Row{"no peer", false, false}}) {
    SCOPED_TRACE(row.name);
    PipeSource source(row.outside);
    platform().events().AddProgressSource(&source);
    const UINT64 due = platform().clock().Now() + 16 * kTicksPerSecond;
    ASSERT_EQ(bs()->SetTimer(timer_, TimerRelative, 16 * kTicksPerSecond), EFI_SUCCESS);
    auto start = SteadyClock::now();
    while (bs()->CheckEvent(timer_) == EFI_NOT_READY) {
    }
    EXPECT_EQ(SteadyClock::now() - start >= std::chrono::milliseconds(500), row.graceWaited);
    EXPECT_EQ(platform().clock().Now(), due);
    platform().events().RemoveProgressSource(&source);
  }
}

}  // namespace

namespace {

// Looks that are not a stuck polling loop are not held up: a network Poll's
// single look with nothing to wait on, a CheckEvent after something moved,
// a CheckEvent on another event. Only the repeated look blocks.
TEST_F(RealClockTest, OnlyARepeatedLookWithNothingMovedBlocks) {
  PipeSource source(/*outside=*/false);
  platform().events().AddProgressSource(&source);
  EFI_EVENT timer = nullptr, other = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &other), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 200 * hosted::kTicksPerMillisecond), EFI_SUCCESS);
  auto took = [](auto&& look) {
    auto start = SteadyClock::now();
    look();
    return SteadyClock::now() - start;
  };
  const auto quick = std::chrono::milliseconds(50);
  EXPECT_LT(took([&] { EXPECT_EQ(bs()->CheckEvent(timer), EFI_NOT_READY); }), quick);
  EXPECT_LT(took([&] { (void)platform().events().Idle(); }), quick) << "a network Poll's look";
  EXPECT_LT(took([&] { EXPECT_EQ(bs()->CheckEvent(other), EFI_NOT_READY); }), quick) << "another event";
  platform().events().NoteProgress();
  EXPECT_LT(took([&] { EXPECT_EQ(bs()->CheckEvent(other), EFI_NOT_READY); }), quick) << "after progress";
  EXPECT_GE(took([&] { EXPECT_EQ(bs()->CheckEvent(other), EFI_NOT_READY); }), std::chrono::milliseconds(150))
      << "the repeated look waits for the deadline";
  platform().events().RemoveProgressSource(&source);
  EXPECT_EQ(bs()->CloseEvent(other), EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

}  // namespace
