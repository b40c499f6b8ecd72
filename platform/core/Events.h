// Events, task priority levels and timers of the boot services.
//
// Event handles are opaque tokens that never repeat within a platform, so a
// handle used after CloseEvent is reliably refused rather than mistaken for
// a newer event. Each event's record is a pool block (so CreateEvent fails
// under the pool's failure injection, as on firmware where events are pool
// allocations) and is counted by EventCount().
//
// Notifications are queued per TPL and run, highest TPL first and in signal
// order within a level, whenever the current TPL is below theirs: at once
// when signalled from a lower level, otherwise when RestoreTPL drops below
// them. Each notification runs with the current TPL set to its own.
//
// Timers are looked at, and those due are signalled, whenever time is
// observed: on entry to every boot service (the host's interrupt, see
// ServiceCall.h), in CheckEvent, WaitForEvent, RestoreTPL, Stall,
// Clock::Advance and ProcessTimers(). How waiting callers let outside
// activity in, and how the virtual clock jumps, is described in
// platform/Progress.h.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "platform/Platform.h"
#include "platform/core/Progress.h"

namespace hosted {

class EventSystem {
 public:
  explicit EventSystem(Platform& platform);
  ~EventSystem();
  EventSystem(const EventSystem&) = delete;
  EventSystem& operator=(const EventSystem&) = delete;

  // RaiseTPL, RestoreTPL, CreateEvent, CreateEventEx, SetTimer, WaitForEvent,
  // SignalEvent, CloseEvent, CheckEvent and ExitBootServices.
  static void Install(EFI_BOOT_SERVICES& bs);

  // The services, callable from host code too.
  EFI_STATUS Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                    const EFI_GUID* group, EFI_EVENT* event, const void* caller);
  // An event the platform keeps for itself, such as the console's
  // WaitForKey: no caller holds it, so its record is not a pool block and
  // EventCount() leaves it out. The platform closes it with Close().
  EFI_STATUS CreatePlatformEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                 EFI_EVENT* event);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS Signal(EFI_EVENT event);
  // `timersJustLooked`: the caller's service entry has just let the timers
  // fire (see ServiceCall.h), so they are not looked at a second time.
  EFI_STATUS Check(EFI_EVENT event, bool timersJustLooked = false);
  EFI_STATUS Wait(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreTpl(EFI_TPL oldTpl);
  EFI_STATUS ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey);

  // Signals every event of a group (the exit-boot-services group, say).
  void SignalGroup(const EFI_GUID& group);

  std::size_t EventCount() const { return events_.size() - platformEvents_; }
  bool IsLiveEvent(EFI_EVENT event) const { return Find(event) != nullptr; }
  EFI_TPL CurrentTpl() const { return currentTpl_; }
  bool BootServicesEnded() const { return bootServicesEnded_; }
  // From the first exit-boot-services notification on, timers never fire.
  bool TimersStopped() const { return timersStopped_; }
  // While the exit-boot-services notifications run, which may not allocate
  // or free memory.
  bool InExitNotifications() const { return exitNotifying_; }
  // What a boot service does on entry (see ServiceCall.h): the timers that
  // are due fire, unless timers are stopped or the level is TPL_HIGH_LEVEL.
  void Interrupt() {
    // Inline, as it comes with every service: with no timer armed it is done.
    if (currentTpl_ < TPL_HIGH_LEVEL && !armed_.empty()) ProcessTimers();
  }
  // For a test's teardown only: boot services and timers come back after
  // ExitBootServices, so the images and ports the test set up can be taken
  // down through the services and the account checked. No firmware does it.
  void ReviveBootServicesForTeardown() {
    bootServicesEnded_ = false;
    timersStopped_ = false;
  }

  // Timers ----------------------------------------------------------------
  // Signals every armed timer whose deadline has come, in deadline order,
  // then runs the notifications that the current TPL allows.
  void ProcessTimers();

  // Timer interleaving, the counterpart of the pool's failure injection:
  // the armed timer `event` falls due at the entry of the nth service call
  // from now (1 = the next one), whatever its deadline says and on either
  // clock. It is signalled there as if its deadline had come (a periodic
  // timer's next deadline is a period after that call) and its
  // notification runs as the current TPL allows, before the service does
  // its work. A call at TPL_HIGH_LEVEL, or while the timers are stopped,
  // hands the tick on to the next call that can take it, as a masked
  // interrupt waits. A timer that is not armed at that call (cancelled,
  // fired or closed) does not fire. Sweeping nth over a code path runs the
  // notification between every pair of the path's service calls. 0 cancels.
  EFI_STATUS MakeTimerDueAtCall(EFI_EVENT event, std::size_t nth);
  // Whether the timer fell due as asked by the last MakeTimerDueAtCall, and
  // whether the call asked for came at all (a sweep over a path whose timer
  // is armed within it goes on until the path has no nth call).
  bool SweptTimerFired() const { return sweepFired_; }
  bool SweptCallReached() const { return sweepReached_; }
  // Every service entry counts toward the call asked for (see ServiceCall.h).
  void CountServiceCall() {
    if (sweepCountdown_ != 0) StepSweep();
  }
  // The earliest deadline of an armed timer strictly after `ticks`.
  std::optional<UINT64> NextTimerDeadlineAfter(UINT64 ticks) const;

  // Idle progress (see platform/Progress.h) --------------------------------
  enum class IdleResult {
    Progressed,      // a source made progress
    Waited,          // nothing happened yet; the caller should look again
    Jumped,          // the virtual clock jumped to the next timer deadline
    NothingPending,  // nothing can happen any more: no source and no timer
  };
  // One idle step of a caller that waits; maxRealWaitMs bounds the real time
  // it may take, unless `block` says that the caller is known to wait (a
  // WaitForEvent, a CheckEvent repeated with nothing moved since): then, on
  // the real clock, it blocks until the earliest deadline or a source's
  // descriptor (see Progress.h). Platform services polled in a loop call
  // this too.
  IdleResult Idle(int maxRealWaitMs = kDefaultIdleWaitMs, bool block = false);

  // Progress made outside an idle step (a network Poll that moved bytes,
  // say) ends the idle streak: the caller is being answered, not waiting.
  void NoteProgress() { ResetIdleStreak(); }

  void AddProgressSource(ProgressSource* source);
  void RemoveProgressSource(ProgressSource* source);
  bool HasProgressSources() const { return !sources_.Empty(); }
  bool PollProgressSources(int maxWaitMs) { return sources_.PollAll(maxWaitMs); }
  // Real time: waits up to waitMs in the sources, or asleep when there are
  // none. With `whole`, the wait ends early only when a source progressed;
  // otherwise also when no source had anything to wait on.
  bool WaitInSources(int waitMs, bool whole = true);

  void SetIdleGracePeriod(std::chrono::milliseconds grace) { graceWindow_ = grace; }
  std::chrono::milliseconds IdleGracePeriod() const { return graceWindow_; }
  void SetIdleChecksBeforeJump(unsigned checks) { checksBeforeJump_ = checks == 0 ? 1 : checks; }
  unsigned IdleChecksBeforeJump() const { return checksBeforeJump_; }
  std::size_t ClockJumps() const { return clockJumps_; }

  static constexpr int kDefaultIdleWaitMs = 10;
  // The longest single block of a real-clock idle step (see Progress.h).
  static constexpr int kLongestIdleWaitMs = 1000;
  // How long one virtual-mode idle step waits for a source at most.
  static constexpr int kVirtualIdleWaitMs = 2;

 private:
  struct Event {
    UINT64 serial = 0;
    UINT32 type = 0;
    EFI_TPL notifyTpl = 0;
    EFI_EVENT_NOTIFY notify = nullptr;
    VOID* context = nullptr;
    bool inGroup = false;
    EFI_GUID group{};
    bool signaled = false;
    bool queued = false;       // in queues_[notifyTpl]
    bool timerArmed = false;
    bool timerPeriodic = false;
    UINT64 deadline = 0;       // clock ticks
    UINT64 period = 0;
    bool platformOwned = false;  // record from the host heap, not the pool
  };

  EFI_STATUS CreateRecord(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                          const EFI_GUID* group, EFI_EVENT* event, const void* caller, bool platformOwned);
  void FreeRecord(Event* e);

  Event* Find(EFI_EVENT handle) const;
  Event* FindSerial(UINT64 serial) const;
  void Disarm(Event& e);
  // Signals a timer that has fallen due at `now` and re-arms it when it is
  // periodic; its notification is queued, not run.
  void FireTimer(Event& e, UINT64 now);
  void StepSweep();
  EFI_EVENT HandleOf(const Event& e) const;
  void SignalOne(Event& e);
  void QueueNotify(Event& e);
  void Unqueue(Event& e);
  // Runs the queued notifications above `level`, highest first, and leaves
  // the current TPL at `level`.
  void DispatchAbove(EFI_TPL level);
  // Dispatch for the current TPL: what a signal from the current level runs.
  void DispatchPending();
  // For CheckEvent and WaitForEvent: EFI_SUCCESS (and cleared) when
  // signalled, running a wait notification first if it is not.
  EFI_STATUS TakeSignal(Event& e);
  void ResetIdleStreak();

  Platform& platform_;
  std::map<UINT64, Event*> events_;  // by serial
  // The armed timers, in no particular order: what the timer walks look at
  // instead of every event. Its capacity covers every live event, so arming
  // never allocates.
  std::vector<Event*> armed_;
  std::size_t platformEvents_ = 0;
  UINT64 nextSerial_ = 1;
  EFI_TPL currentTpl_ = TPL_APPLICATION;
  std::deque<UINT64> queues_[TPL_HIGH_LEVEL + 1];  // serials waiting to be notified
  UINT64 queuedLevels_ = 0;  // bit n: queues_[n] is not empty
  bool bootServicesEnded_ = false;
  bool timersStopped_ = false;
  // No armed timer is due before this tick: every service entry looks at
  // the timers, and this spares it the walk over the armed ones until one
  // could be. A lower bound, lowered by SetTimer and renewed by each walk.
  UINT64 earliestArmed_ = ~UINT64(0);
  bool exitNotifying_ = false;
  // The timer made due at a given service call: calls still to come (0: no
  // sweep) and its serial.
  std::size_t sweepCountdown_ = 0;
  UINT64 sweepSerial_ = 0;
  bool sweepFired_ = false;
  bool sweepReached_ = false;

  ProgressSources sources_;
  // Long enough for a peer thread or process that a loaded machine (parallel
  // sanitizer tests, a 2-core CI runner) has not scheduled for a while.
  std::chrono::milliseconds graceWindow_{1000};
  unsigned checksBeforeJump_ = 16;
  unsigned idleChecks_ = 0;
  // The event that the last CheckEvent found unsignalled, while nothing has
  // moved since (0: none): a CheckEvent on it again is a polling loop.
  UINT64 unsignalledLook_ = 0;
  std::chrono::steady_clock::time_point idleSince_;
  std::chrono::steady_clock::time_point lastIdleLook_;  // when the previous idle step ended
  UINT64 idleClock_ = 0;
  std::size_t clockJumps_ = 0;
};

}  // namespace hosted
