// EFI_VLAN_CONFIG_PROTOCOL: 802.1Q VLAN devices of a port, kept by the
// driver that owns the port's managed-network service.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_VLAN_CONFIG_PROTOCOL_GUID = {
    0x9e23d768, 0xd2f3, 0x4366, {0x9f, 0xc3, 0x3a, 0x7a, 0xba, 0x86, 0x43, 0x74}};

inline constexpr UINT16 MAX_VLAN_ID = 4094;
inline constexpr UINT8 MAX_VLAN_PRIORITY = 7;

struct EFI_VLAN_FIND_DATA {
  UINT16 VlanId;
  UINT8 Priority;
};
static_assert(sizeof(EFI_VLAN_FIND_DATA) == 4);
static_assert(__builtin_offsetof(EFI_VLAN_FIND_DATA, Priority) == 2);

struct EFI_VLAN_CONFIG_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_VLAN_CONFIG_SET)(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId, UINT8 Priority);
// VlanId null lists every VLAN; *Entries is a pool array the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_VLAN_CONFIG_FIND)(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16* VlanId,
                                                 UINT16* NumberOfVlan, EFI_VLAN_FIND_DATA** Entries);
typedef EFI_STATUS(EFIAPI* EFI_VLAN_CONFIG_REMOVE)(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId);

struct EFI_VLAN_CONFIG_PROTOCOL {
  EFI_VLAN_CONFIG_SET Set;
  EFI_VLAN_CONFIG_FIND Find;
  EFI_VLAN_CONFIG_REMOVE Remove;
};
static_assert(sizeof(EFI_VLAN_CONFIG_PROTOCOL) == 24);
