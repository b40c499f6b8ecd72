// EFI_COMPONENT_NAME_PROTOCOL (ISO 639-2 codes) and EFI_COMPONENT_NAME2_PROTOCOL
// (RFC 4646 codes) share one layout.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID = {
    0x107a772c, 0xd5e1, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = {
    0x6a7a5cff, 0xe8d9, 0x4f70, {0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14}};

struct EFI_COMPONENT_NAME_PROTOCOL;

// DriverName is a pointer to the caller's string pointer: the driver stores the address of a name
// there rather than filling a buffer.
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL* This,
                                                               const CHAR8* Language, CHAR16** DriverName);
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL* This,
                                                                   EFI_HANDLE ControllerHandle,
                                                                   EFI_HANDLE ChildHandle, const CHAR8* Language,
                                                                   CHAR16** ControllerName);

struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  const CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);

// Being an alias and not a new type, it lets the compiler accept either protocol for the other.
// Only the GUID tells them apart, and with it how SupportedLanguages is read: three-letter codes
// run together ("engfra") for the older one, codes split by semicolons ("en;fr") for this one.
typedef EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME2_PROTOCOL;
