// EFI_SERVICE_BINDING_PROTOCOL: every network service (managed network, IP4,
// TCP4, DHCP4) hands out per-consumer child handles through this one shape,
// installed under a GUID of its own.
#pragma once
#include "uefi/SystemTable.h"

struct EFI_SERVICE_BINDING_PROTOCOL;

// *ChildHandle null: a new handle is created and written back; otherwise the
// child's protocol is added to the handle given.
typedef EFI_STATUS(EFIAPI* EFI_SERVICE_BINDING_CREATE_CHILD)(EFI_SERVICE_BINDING_PROTOCOL* This,
                                                             EFI_HANDLE* ChildHandle);
typedef EFI_STATUS(EFIAPI* EFI_SERVICE_BINDING_DESTROY_CHILD)(EFI_SERVICE_BINDING_PROTOCOL* This,
                                                              EFI_HANDLE ChildHandle);

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);

inline constexpr EFI_GUID EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID = {
    0xf36ff770, 0xa7e1, 0x42cf, {0x9e, 0xd2, 0x56, 0xf0, 0xf2, 0x71, 0xf4, 0x4c}};
inline constexpr EFI_GUID EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID = {
    0xc51711e7, 0xb4bf, 0x404a, {0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4}};
inline constexpr EFI_GUID EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID = {
    0x00720665, 0x67eb, 0x4a99, {0xba, 0xf7, 0xd3, 0xc3, 0x3a, 0x1c, 0x7c, 0xc9}};
inline constexpr EFI_GUID EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID = {
    0x9d9a39d8, 0xbd42, 0x4a73, {0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80}};
