#include "platform/core/Progress.h"

#include <algorithm>
#include <thread>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/ShortList.h"

namespace hosted {
namespace {

// The most real time between two idle looks of one streak that still counts
// as waiting (a polling loop's own work between its looks).
constexpr std::chrono::milliseconds kCountedIdleGap{EventSystem::kDefaultIdleWaitMs};

}  // namespace

void ProgressSources::Add(ProgressSource* source) {
  if (source != nullptr && !Contains(source)) sources_.push_back(source);
}

void ProgressSources::Remove(ProgressSource* source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

bool ProgressSources::Contains(ProgressSource* source) const {
  return std::find(sources_.begin(), sources_.end(), source) != sources_.end();
}

bool ProgressSources::AllWaitOnDescriptors() const {
  return std::all_of(sources_.begin(), sources_.end(), [](ProgressSource* s) { return s->WaitsOnDescriptors(); });
}

bool ProgressSources::OutsideCanAnswer() const {
  return std::any_of(sources_.begin(), sources_.end(), [](ProgressSource* s) { return s->AwaitsOutside(); });
}

bool ProgressSources::PollAll(int maxWaitMs) {
  // A source that itself waits on an event (CheckEvent inside Progress)
  // would otherwise be polled again from within its own poll.
  if (polling_) return false;
  polling_ = true;
  bool progressed = PollOnce(maxWaitMs);
  polling_ = false;
  return progressed;
}

bool ProgressSources::PollOnce(int maxWaitMs) {
  if (sources_.empty()) return false;
  if (sources_.size() == 1 && sources_.front()->WaitEndsAtProgress())
    return sources_.front()->Progress(std::max(0, maxWaitMs));
  // A copy, because a source may unregister while it runs.
  ShortList<ProgressSource*, 8> snapshot(sources_.begin(), sources_.end());
  bool progressed = false;
  for (ProgressSource* s : snapshot)
    if (Contains(s) && s->Progress(0)) progressed = true;
  if (progressed || maxWaitMs <= 0) return progressed;
  if (AllWaitOnDescriptors()) {
    fds_.clear();
    for (ProgressSource* s : snapshot)
      if (Contains(s)) s->AddWaitDescriptors(fds_);
    // Nothing to wait on: the caller's idle step spends the time.
    if (fds_.empty() || poll(fds_.data(), fds_.size(), maxWaitMs) <= 0) return false;
    for (ProgressSource* s : snapshot)
      if (Contains(s) && s->Progress(0)) progressed = true;
    return progressed;
  }
  int share = std::max(1, maxWaitMs / static_cast<int>(snapshot.size()));
  for (ProgressSource* s : snapshot) {
    if (Contains(s) && s->Progress(share)) return true;
  }
  return false;
}

// --- the idle step of the event system ------------------------------------

void EventSystem::AddProgressSource(ProgressSource* source) { sources_.Add(source); }
void EventSystem::RemoveProgressSource(ProgressSource* source) { sources_.Remove(source); }

bool EventSystem::WaitInSources(int waitMs, bool whole) {
  if (sources_.Empty()) {
    platform_.clock().SleepRealMs(waitMs);
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  if (sources_.PollAll(waitMs)) return true;
  if (!whole || queuedLevels_ != 0) return false;
  // The sources had nothing to wait on, or less than the whole wait: the
  // rest is slept, not spun through in the caller's next look.
  const auto rest = std::chrono::milliseconds(waitMs) - (std::chrono::steady_clock::now() - start);
  if (rest > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(rest);
  return false;
}

void EventSystem::ResetIdleStreak() {
  // The streak's real start is taken at its first idle look (see Idle), and
  // its clock reading matters only on the virtual clock, where reading it
  // costs nothing: a reset, which every completed wait makes, never asks
  // the host for the time.
  idleChecks_ = 0;
  unsignalledLook_ = 0;
  Clock& clock = platform_.clock();
  if (clock.Mode() == ClockMode::Virtual) idleClock_ = clock.Now();
}

EventSystem::IdleResult EventSystem::Idle(int maxRealWaitMs, bool block) {
  Clock& clock = platform_.clock();
  if (clock.Mode() == ClockMode::Real) {
    bool timerPending = !armed_.empty();
    // A waiting caller blocks until something can move (see Progress.h);
    // with nothing that could, the wait stays short. A notification still
    // queued (signalled at a level not yet dropped below) is progress the
    // caller sees when its service returns: it is not held up.
    const bool blocks = block && queuedLevels_ == 0;
    int wait = maxRealWaitMs < 0 ? 0 : maxRealWaitMs;
    if (blocks && (timerPending || !sources_.Empty()) && sources_.AllWaitOnDescriptors())
      wait = std::max(wait, kLongestIdleWaitMs);
    // Every armed deadline certainly lies beyond the longest wait (the
    // usual case: a time-out of seconds): it shortens nothing, and the
    // clock need not be read in full.
    const UINT64 waitTicks = static_cast<UINT64>(wait) * kTicksPerMillisecond;
    bool farOff = timerPending && earliestArmed_ > waitTicks && clock.CertainlyBefore(earliestArmed_ - waitTicks);
    if (!farOff) {
      // One reading for both: a second one could already lie past the
      // deadline, and the wait would then not be shortened at all.
      const UINT64 now = clock.Now();
      std::optional<UINT64> next = NextTimerDeadlineAfter(now);
      timerPending = next.has_value();
      if (next) {
        UINT64 untilMs = (*next - now + 9999) / 10000;
        if (untilMs < static_cast<UINT64>(wait)) wait = static_cast<int>(untilMs);
      }
    }
    bool progressed = WaitInSources(wait, blocks);
    ProcessTimers();
    if (progressed) {
      ResetIdleStreak();
      return IdleResult::Progressed;
    }
    return sources_.Empty() && !timerPending ? IdleResult::NothingPending : IdleResult::Waited;
  }

  if (clock.Now() != idleClock_) ResetIdleStreak();
  // The grace period counts the real time of a streak spent waiting, from
  // its first idle look. Time the caller spent busy between two looks beyond
  // a polling loop's usual gap is not counted: it may come before the
  // request that a peer now has to answer, and must not use up its grace.
  auto lookStart = std::chrono::steady_clock::now();
  if (idleChecks_ == 0) {
    idleSince_ = lookStart;
  } else if (lookStart - lastIdleLook_ > kCountedIdleGap) {
    idleSince_ += (lookStart - lastIdleLook_) - kCountedIdleGap;
  }
  bool progressed = false;
  if (!sources_.Empty()) {
    // Within the grace period wait briefly for outside activity, so that a
    // caller spinning on CheckEvent does not burn a core while a peer works.
    auto elapsed = lookStart - idleSince_;
    int wait = elapsed < graceWindow_ ? std::min(maxRealWaitMs, kVirtualIdleWaitMs) : 0;
    progressed = sources_.PollAll(wait);
  }
  lastIdleLook_ = std::chrono::steady_clock::now();
  ProcessTimers();
  if (progressed) {
    ResetIdleStreak();
    return IdleResult::Progressed;
  }
  if (clock.Now() != idleClock_) {
    ResetIdleStreak();
    return IdleResult::Waited;
  }
  ++idleChecks_;
  if (idleChecks_ < checksBeforeJump_) return IdleResult::Waited;
  if (!sources_.Empty() && std::chrono::steady_clock::now() - idleSince_ < graceWindow_ && sources_.OutsideCanAnswer())
    return IdleResult::Waited;
  std::optional<UINT64> next = NextTimerDeadlineAfter(clock.Now());
  if (!next) return IdleResult::NothingPending;
  ++clockJumps_;
  clock.AdvanceTo(*next);
  ResetIdleStreak();
  return IdleResult::Jumped;
}

}  // namespace hosted
