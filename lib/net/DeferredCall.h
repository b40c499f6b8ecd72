// The firmware's deferred-procedure-call queue, reached through LibDpc
// (located once by the library constructors). Without the service both
// answer EFI_NOT_FOUND: the queue that was looked for is not there.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/DeferredCall.h"

EFI_STATUS QueueDeferredCall(EFI_TPL Tpl, DEFERRED_PROCEDURE Procedure, VOID* Context);
EFI_STATUS DispatchDeferredCalls();
