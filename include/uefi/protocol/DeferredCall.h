// DEFERRED_CALL_PROTOCOL: the firmware network stack's queue of procedures
// that run later at a given task priority level. Ip4NicConfig only drains it
// (DispatchCalls) after signalling events that other network drivers queue
// work behind.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID DEFERRED_CALL_PROTOCOL_GUID = {
    0x480f8ae9, 0x0c46, 0x4aa9, {0xbc, 0x89, 0xdb, 0x9f, 0xba, 0x61, 0x98, 0x06}};

typedef VOID(EFIAPI* DEFERRED_PROCEDURE)(VOID* Context);

struct DEFERRED_CALL_PROTOCOL;

typedef EFI_STATUS(EFIAPI* DEFERRED_CALL_QUEUE)(DEFERRED_CALL_PROTOCOL* This, EFI_TPL Tpl,
                                                DEFERRED_PROCEDURE Procedure, VOID* Context);
typedef EFI_STATUS(EFIAPI* DEFERRED_CALL_DISPATCH)(DEFERRED_CALL_PROTOCOL* This);

struct DEFERRED_CALL_PROTOCOL {
  DEFERRED_CALL_QUEUE QueueCall;
  DEFERRED_CALL_DISPATCH DispatchCalls;
};
static_assert(sizeof(DEFERRED_CALL_PROTOCOL) == 16);
