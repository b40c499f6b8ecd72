// EFI_ISCSI_INITIATOR_NAME_PROTOCOL: the system's iSCSI initiator name, an
// ASCII NUL-terminated string. Its GUID is also the vendor GUID of the
// initiator's stored settings.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID = {
    0x59324945, 0xec44, 0x4c0d, {0xb1, 0xcd, 0x9d, 0xb1, 0x39, 0xdf, 0x07, 0x0c}};

struct EFI_ISCSI_INITIATOR_NAME_PROTOCOL;

// *BufferSize is in bytes, the terminating NUL included; too small a buffer
// gives EFI_BUFFER_TOO_SMALL with the size needed written back.
typedef EFI_STATUS(EFIAPI* EFI_ISCSI_INITIATOR_NAME_GET)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize,
                                                         VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_ISCSI_INITIATOR_NAME_SET)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize,
                                                         VOID* Buffer);

struct EFI_ISCSI_INITIATOR_NAME_PROTOCOL {
  EFI_ISCSI_INITIATOR_NAME_GET Get;
  EFI_ISCSI_INITIATOR_NAME_SET Set;
};
static_assert(sizeof(EFI_ISCSI_INITIATOR_NAME_PROTOCOL) == 16);
