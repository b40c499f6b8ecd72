/*
 * Publishes a queue of procedures as a firmware protocol and runs them on request, each at the
 * priority level it was queued with. The static entry points turn the protocol pointer back into
 * the service and forward to Queue and Dispatch, which share one vector. Queue only stores; a
 * procedure runs when someone calls Dispatch. The installed interface points into the object
 * itself, so the object must outlive its users.
 */
#include "platform/net/DeferredCallService.h"

#include <algorithm>
#include <cstdio>

namespace hosted {

DeferredCallService::DeferredCallService(Platform& platform) : platform_(platform) {
  protocol_.protocol.QueueCall = &QueueMember;
  protocol_.protocol.DispatchCalls = &DispatchMember;
  protocol_.service = this;
  status_ = platform_.BootServices()->InstallProtocolInterface(&handle_, &DEFERRED_CALL_PROTOCOL_GUID,
                                                               EFI_NATIVE_INTERFACE, &protocol_.protocol);
  if (status_ != EFI_SUCCESS) handle_ = nullptr;
}

DeferredCallService::~DeferredCallService() {
  // A failed install left the handle null, so there is nothing to remove.
  if (handle_ != nullptr &&
      platform_.BootServices()->UninstallProtocolInterface(handle_, &DEFERRED_CALL_PROTOCOL_GUID,
                                                           &protocol_.protocol) != EFI_SUCCESS)
    std::fprintf(stderr, "hosted deferred calls: the protocol could not be removed\n");
}

EFI_STATUS EFIAPI DeferredCallService::QueueMember(DEFERRED_CALL_PROTOCOL* This, EFI_TPL Tpl,
                                                   DEFERRED_PROCEDURE Procedure, VOID* Context) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The cast relies on protocol being the first member of Cell.
  return reinterpret_cast<Cell*>(This)->service->Queue(Tpl, Procedure, Context);
}

EFI_STATUS EFIAPI DeferredCallService::DispatchMember(DEFERRED_CALL_PROTOCOL* This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Cell*>(This)->service->Dispatch();
}

EFI_STATUS DeferredCallService::Queue(EFI_TPL tpl, DEFERRED_PROCEDURE procedure, VOID* context) {
  if (procedure == nullptr || tpl < TPL_APPLICATION || tpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  queue_.push_back(Call{tpl, procedure, context});
  return EFI_SUCCESS;
}

EFI_STATUS DeferredCallService::Dispatch() {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // The caller's level, read without changing it.
  const EFI_TPL current = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(current);
  bool ran = false;
  for (;;) {
    // The highest level first; a call may queue more, so the queue is
    // looked at afresh after each one.
    auto best = queue_.end();
    // The strict comparison keeps the earliest of equal levels, which preserves queued order
    // within a level.
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (it->tpl >= current && (best == queue_.end() || it->tpl > best->tpl)) best = it;
    if (best == queue_.end()) break;
    // Copied and erased before the run: the procedure may queue another call, and the vector's
    // growth would invalidate the iterator.
    const Call call = *best;
    queue_.erase(best);
    const EFI_TPL old = bs->RaiseTPL(call.tpl);
    call.procedure(call.context);
    bs->RestoreTPL(old);
    ++dispatched_;
    ran = true;
  }
  return ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace hosted
