// SetTimer and the firing of timers as time is observed.
#include <algorithm>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"

namespace hosted {

EFI_STATUS EventSystem::SetTimer(EFI_EVENT handle, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event* e = Find(handle);
  if (e == nullptr || (e->type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  UINT64 now = platform_.clock().Now();
  switch (type) {
    case TimerCancel:
      Disarm(*e);
      return EFI_SUCCESS;
    case TimerRelative:
    case TimerPeriodic:
      // A new setting replaces a pending one. A deadline past the end of
      // time is held there rather than wrapped into the past.
      if (!e->timerArmed) armed_.push_back(e);  // the capacity is there (see CreateRecord)
      e->timerArmed = true;
      e->timerPeriodic = type == TimerPeriodic;
      if (triggerTime == 0) {
        // 0 means the next timer tick (relative) or every tick (periodic).
        e->period = kTimerTickPeriod;
        e->deadline = now / kTimerTickPeriod * kTimerTickPeriod + kTimerTickPeriod;
      } else {
        e->period = triggerTime;
        e->deadline = triggerTime > ~UINT64(0) - now ? ~UINT64(0) : now + triggerTime;
      }
      earliestArmed_ = std::min(earliestArmed_, e->deadline);
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

void EventSystem::Disarm(Event& e) {
  if (!e.timerArmed) return;
  e.timerArmed = false;
  auto it = std::find(armed_.begin(), armed_.end(), &e);
  *it = armed_.back();
  armed_.pop_back();
}

std::optional<UINT64> EventSystem::NextTimerDeadlineAfter(UINT64 ticks) const {
  std::optional<UINT64> best;
  for (const Event* e : armed_)
    if (e->deadline > ticks && (!best || e->deadline < *best)) best = e->deadline;
  return best;
}

void EventSystem::ProcessTimers() {
  // With no timer armed nothing can be due, and the clock is not read.
  if (timersStopped_ || armed_.empty()) return;
  Clock& clock = platform_.clock();
  UINT64 now = clock.Now();
  if (now < earliestArmed_) return;
  std::vector<Event*> due;
  UINT64 earliest = ~UINT64(0);
  for (Event* e : armed_) {
    if (e->deadline <= now) {
      due.push_back(e);
    } else {
      earliest = std::min(earliest, e->deadline);
    }
  }
  // Renewed before any notification runs, so a timer one of them sets
  // lowers it again.
  earliestArmed_ = earliest;
  if (due.empty()) return;
  // Timers due at the same tick fire in the order they were created.
  std::sort(due.begin(), due.end(), [](const Event* a, const Event* b) {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->serial < b->serial;
  });
  // Collected before any notification runs, so none has been closed yet.
  for (Event* e : due) FireTimer(*e, now);
  DispatchPending();
}

void EventSystem::FireTimer(Event& e, UINT64 now) {
  if (e.timerPeriodic) {
    // The next deadline is the first whole period after now (a long jump
    // fires only once), or a period from now for a tick a sweep brought
    // forward. The period is never 0, so a notification that calls a
    // service, whose entry looks at the timers, is not run again until time
    // has moved.
    if (e.deadline > now) {
      e.deadline = e.period > ~UINT64(0) - now ? ~UINT64(0) : now + e.period;
    } else {
      UINT64 missed = (now - e.deadline) / e.period + 1;
      UINT64 step = missed > (~UINT64(0) - e.deadline) / e.period ? ~UINT64(0) - e.deadline : missed * e.period;
      e.deadline += step;
    }
    earliestArmed_ = std::min(earliestArmed_, e.deadline);
  } else {
    Disarm(e);
  }
  if (e.inGroup) {
    for (auto& [serial, member] : events_)
      if (member->inGroup && member->group == e.group) SignalOne(*member);
  } else {
    SignalOne(e);
  }
}

EFI_STATUS EventSystem::MakeTimerDueAtCall(EFI_EVENT handle, std::size_t nth) {
  sweepFired_ = false;
  sweepReached_ = false;
  sweepCountdown_ = 0;
  sweepSerial_ = 0;
  if (nth == 0) return EFI_SUCCESS;
  Event* e = Find(handle);
  if (e == nullptr || (e->type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  sweepCountdown_ = nth;
  sweepSerial_ = e->serial;
  return EFI_SUCCESS;
}

void EventSystem::StepSweep() {
  if (--sweepCountdown_ != 0) return;
  if (currentTpl_ >= TPL_HIGH_LEVEL || timersStopped_) {
    sweepCountdown_ = 1;
    return;
  }
  sweepReached_ = true;
  Event* e = FindSerial(sweepSerial_);
  sweepSerial_ = 0;
  if (e == nullptr || !e->timerArmed) return;
  sweepFired_ = true;
  FireTimer(*e, platform_.clock().Now());
  DispatchPending();
}

}  // namespace hosted
