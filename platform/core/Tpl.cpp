// Task priority levels and the notification queues.
#include <algorithm>
#include <cstdio>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/ServiceCall.h"

namespace hosted {

EFI_TPL EventSystem::RaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = currentTpl_;
  if (newTpl < old || newTpl > TPL_HIGH_LEVEL) {
    // Lowering through RaiseTPL has no defined outcome: debug firmware
    // asserts, and so does the platform.
    char wanted[32], now[32];
    PlatformFault("RaiseTPL(%s) called at %s: RaiseTPL may only raise, up to TPL_HIGH_LEVEL",
                  TplName(newTpl, wanted), TplName(old, now));
  }
  currentTpl_ = newTpl;
  return old;
}

void EventSystem::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > currentTpl_) {
    char wanted[32], now[32];
    PlatformFault("RestoreTPL(%s) called at %s: RestoreTPL may only lower", TplName(oldTpl, wanted),
                  TplName(currentTpl_, now));
  }
  // Timers that fell due while the level was high are signalled first (the
  // level is still high, so nothing runs yet) and their notifications take
  // their turn with the others.
  ProcessTimers();
  DispatchAbove(oldTpl);
}

void EventSystem::QueueNotify(Event& e) {
  if (e.queued || e.notify == nullptr) return;
  e.queued = true;
  queues_[e.notifyTpl].push_back(e.serial);
  queuedLevels_ |= UINT64(1) << e.notifyTpl;
}

void EventSystem::Unqueue(Event& e) {
  if (!e.queued) return;
  auto& q = queues_[e.notifyTpl];
  q.erase(std::remove(q.begin(), q.end(), e.serial), q.end());
  if (q.empty()) queuedLevels_ &= ~(UINT64(1) << e.notifyTpl);
  e.queued = false;
}

void EventSystem::DispatchAbove(EFI_TPL level) {
  for (;;) {
    UINT64 above = level >= TPL_HIGH_LEVEL ? 0 : queuedLevels_ & ~((UINT64(2) << level) - 1);
    if (above == 0) break;
    EFI_TPL tpl = static_cast<EFI_TPL>(63 - __builtin_clzll(above));
    UINT64 serial = queues_[tpl].front();
    queues_[tpl].pop_front();
    if (queues_[tpl].empty()) queuedLevels_ &= ~(UINT64(1) << tpl);
    Event* found = FindSerial(serial);
    if (found == nullptr) continue;
    Event& e = *found;
    e.queued = false;
    // A signal notification consumes the signal; a wait notification leaves
    // the state to the function it calls.
    if ((e.type & EVT_NOTIFY_SIGNAL) != 0) e.signaled = false;
    EFI_EVENT_NOTIFY notify = e.notify;
    VOID* context = e.context;
    currentTpl_ = tpl;
    // The function may close its own event: nothing of `e` is used after.
    notify(HandleOf(e), context);
  }
  currentTpl_ = level;
}

void EventSystem::DispatchPending() { DispatchAbove(currentTpl_); }

}  // namespace hosted
