// Runs an undo action when the scope ends, unless Dismiss() was called at the
// commit point. One named guard per acquired resource; guards run in reverse
// order of their declaration, which is the order undo steps must take.
//
//   VOID* buffer = PoolAllocate(size);
//   if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
//   ScopeGuard freeBuffer([&] { PoolFree(buffer); });
//   ...
//   freeBuffer.Dismiss();
#pragma once

template <typename Action>
class ScopeGuard {
 public:
  explicit ScopeGuard(Action action) : action_(static_cast<Action&&>(action)) {}
  ~ScopeGuard() {
    if (armed_) action_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void Dismiss() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

template <typename Action>
ScopeGuard(Action) -> ScopeGuard<Action>;
