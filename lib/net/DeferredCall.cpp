/*
 * Hands both calls to the service behind LibDpc, with that pointer as its own first argument, and
 * returns its status.
 */
#include "lib/net/DeferredCall.h"

#include "lib/driver/LibGlobals.h"

EFI_STATUS QueueDeferredCall(EFI_TPL Tpl, DEFERRED_PROCEDURE Procedure, VOID* Context) {
  if (LibDpc == nullptr) return EFI_NOT_FOUND;
  return LibDpc->QueueCall(LibDpc, Tpl, Procedure, Context);
}

EFI_STATUS DispatchDeferredCalls() {
  if (LibDpc == nullptr) return EFI_NOT_FOUND;
  return LibDpc->DispatchCalls(LibDpc);
}
