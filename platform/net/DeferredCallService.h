// The hosted deferred-procedure-call service of the network stack:
// DEFERRED_CALL_PROTOCOL on a handle of its own. Network drivers queue a
// procedure at a task priority level from a notification and it runs on the
// next dispatch, at that level, once the caller's level allows it, the way
// the firmware's queue lets an event's consumer finish its work before the
// signaller returns.
//
// Construct it before the drivers that locate it are started (they look for
// it once, at entry), destroy it after they are gone. Calls still queued
// when it goes are dropped.
#pragma once
#include <cstddef>
#include <vector>

#include "platform/Platform.h"
#include "uefi/protocol/DeferredCall.h"

namespace hosted {

class DeferredCallService {
 public:
  explicit DeferredCallService(Platform& platform);
  ~DeferredCallService();
  DeferredCallService(const DeferredCallService&) = delete;
  DeferredCallService& operator=(const DeferredCallService&) = delete;

  EFI_STATUS Status() const { return status_; }
  EFI_HANDLE Handle() const { return handle_; }
  DEFERRED_CALL_PROTOCOL* Protocol() { return &protocol_.protocol; }
  std::size_t Pending() const { return queue_.size(); }
  std::size_t Dispatched() const { return dispatched_; }

  // The members' work. Queue: EFI_INVALID_PARAMETER for a null procedure or
  // a level outside TPL_APPLICATION..TPL_HIGH_LEVEL. Dispatch runs, highest
  // level first and in queued order within a level, every call whose level
  // is at or above the caller's (calls they queue included); EFI_NOT_FOUND
  // when there was none to run.
  EFI_STATUS Queue(EFI_TPL tpl, DEFERRED_PROCEDURE procedure, VOID* context);
  EFI_STATUS Dispatch();

 private:
  struct Call {
    EFI_TPL tpl;
    DEFERRED_PROCEDURE procedure;
    VOID* context;
  };
  // The protocol first, so a member finds the service from This.
  struct Cell {
    DEFERRED_CALL_PROTOCOL protocol;
    DeferredCallService* service;
  };
  static EFI_STATUS EFIAPI QueueMember(DEFERRED_CALL_PROTOCOL* This, EFI_TPL Tpl, DEFERRED_PROCEDURE Procedure,
                                       VOID* Context);
  static EFI_STATUS EFIAPI DispatchMember(DEFERRED_CALL_PROTOCOL* This);

  Platform& platform_;
  Cell protocol_{};
  EFI_HANDLE handle_ = nullptr;
  EFI_STATUS status_ = EFI_NOT_STARTED;
  std::vector<Call> queue_;
  std::size_t dispatched_ = 0;
};

}  // namespace hosted
