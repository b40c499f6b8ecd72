// The per-port IPv4 record NIC_IP4_SETTINGS, as it is kept in the port's
// non-volatile variable and exchanged as an HII block.
//
// A record is the 72-byte header followed directly by RouteTableSize route
// entries of 12 bytes; a stored value is exactly that long. Integers are
// little-endian and reached through Get()/Set(); IPv4 addresses are four
// bytes in network order. IpConfig has the layout of EFI_IP4_IPCONFIG_DATA so
// that it can be copied out to a caller of the configuration interface as it
// stands; its RouteTable is a memory reference that means nothing in storage
// and is set by whoever holds a copy (SetNicRouteTable).
#pragma once
#include "lib/base/ByteOrder.h"
#include "uefi/Base.h"
#include "uefi/protocol/Ip4.h"
#include "uefi/protocol/Ip4Config.h"

// Vendor GUID of every port's record, and of its HII block.
inline constexpr EFI_GUID NIC_IP4_SETTINGS_GUID = {
    0xd8944553, 0xc4dd, 0x41f4, {0x9b, 0x30, 0xe1, 0x39, 0x7c, 0xfb, 0x26, 0x7b}};

// Non-volatile, boot-service and runtime access: the record is written and
// deleted with these.
inline constexpr UINT32 NIC_IP4_SETTINGS_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
static_assert(NIC_IP4_SETTINGS_ATTRIBUTES == 7);

inline constexpr UINT32 NIC_IP4_ORIGIN_DHCP = 0;
inline constexpr UINT32 NIC_IP4_ORIGIN_STATIC = 1;

#pragma pack(push, 1)

struct NIC_HW_IDENTITY {
  LittleEndian<UINT16> InterfaceType;  // IfType of the simple-network mode, zero-extended
  UINT8 AddressLength;                 // HwAddressSize of the mode
  EFI_MAC_ADDRESS MacAddress;          // zero past AddressLength
  UINT8 Reserved;
};

// EFI_IP4_IPCONFIG_DATA as it sits in the record.
struct NIC_IP4_IPCONFIG {
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  LittleEndian<UINT32> RouteTableSize;
  UINT8 Reserved[4];
  EFI_IP4_ROUTE_TABLE* RouteTable;  // the entry at offset 72 of the holder's copy, or null
};

struct NIC_IP4_SETTINGS {
  NIC_HW_IDENTITY Identity;
  LittleEndian<UINT32> Origin;  // NIC_IP4_ORIGIN_DHCP or NIC_IP4_ORIGIN_STATIC
  UINT8 Persistent;             // 0: deleted when the driver starts on the port
  UINT8 Reserved[7];
  NIC_IP4_IPCONFIG IpConfig;
  // RouteTableSize EFI_IP4_ROUTE_TABLE entries follow.
};

#pragma pack(pop)

static_assert(sizeof(NIC_HW_IDENTITY) == 36 && alignof(NIC_HW_IDENTITY) == 1);
static_assert(__builtin_offsetof(NIC_HW_IDENTITY, InterfaceType) == 0);
static_assert(__builtin_offsetof(NIC_HW_IDENTITY, AddressLength) == 2);
static_assert(__builtin_offsetof(NIC_HW_IDENTITY, MacAddress) == 3);
static_assert(__builtin_offsetof(NIC_HW_IDENTITY, Reserved) == 35);

static_assert(sizeof(NIC_IP4_IPCONFIG) == sizeof(EFI_IP4_IPCONFIG_DATA) && alignof(NIC_IP4_IPCONFIG) == 1);
static_assert(__builtin_offsetof(NIC_IP4_IPCONFIG, StationAddress) ==
              __builtin_offsetof(EFI_IP4_IPCONFIG_DATA, StationAddress));
static_assert(__builtin_offsetof(NIC_IP4_IPCONFIG, SubnetMask) ==
              __builtin_offsetof(EFI_IP4_IPCONFIG_DATA, SubnetMask));
static_assert(__builtin_offsetof(NIC_IP4_IPCONFIG, RouteTableSize) ==
              __builtin_offsetof(EFI_IP4_IPCONFIG_DATA, RouteTableSize));
static_assert(__builtin_offsetof(NIC_IP4_IPCONFIG, RouteTable) ==
              __builtin_offsetof(EFI_IP4_IPCONFIG_DATA, RouteTable));

static_assert(sizeof(NIC_IP4_SETTINGS) == 72 && alignof(NIC_IP4_SETTINGS) == 1);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, Identity) == 0);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, Origin) == 36);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, Persistent) == 40);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, Reserved) == 41);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, IpConfig) == 48);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, IpConfig.StationAddress) == 48);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, IpConfig.SubnetMask) == 52);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, IpConfig.RouteTableSize) == 56);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, IpConfig.Reserved) == 60);
static_assert(__builtin_offsetof(NIC_IP4_SETTINGS, IpConfig.RouteTable) == 64);
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12);

// The record of RouteCount entries; 64-bit, so no count wraps it.
constexpr UINT64 NicSettingsSize(UINT32 RouteCount) {
  return sizeof(NIC_IP4_SETTINGS) + UINT64(RouteCount) * sizeof(EFI_IP4_ROUTE_TABLE);
}
static_assert(NicSettingsSize(0) == 72 && NicSettingsSize(2) == 96);

// The entries directly behind the header; the caller knows they are there.
inline EFI_IP4_ROUTE_TABLE* NicRoutes(NIC_IP4_SETTINGS* Settings) {
  return reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(Settings + 1);
}
inline const EFI_IP4_ROUTE_TABLE* NicRoutes(const NIC_IP4_SETTINGS* Settings) {
  return reinterpret_cast<const EFI_IP4_ROUTE_TABLE*>(Settings + 1);
}

// Points IpConfig.RouteTable at the copy's own first entry, or null when it
// has none, whatever the copy held before.
inline void SetNicRouteTable(NIC_IP4_SETTINGS* Settings) {
  Settings->IpConfig.RouteTable = Settings->IpConfig.RouteTableSize.Get() == 0 ? nullptr : NicRoutes(Settings);
}

// The HII view of a record: the header and room for 16 entries, zero past the
// record's own length, under NIC_IP4_SETTINGS_GUID and this name. A stored
// record with more entries does not fit it.
inline constexpr UINT32 NIC_IP4_SETTINGS_BLOCK_ROUTES = 16;
inline constexpr UINTN NIC_IP4_SETTINGS_BLOCK_SIZE = 264;
inline constexpr CHAR16 NIC_IP4_SETTINGS_BLOCK_NAME[] = u"EfiNicIp4ConfigVariable";
static_assert(NicSettingsSize(NIC_IP4_SETTINGS_BLOCK_ROUTES) == NIC_IP4_SETTINGS_BLOCK_SIZE);

// TRUE for a record that may be put in force: a DHCP record whatever it
// holds; a static one whose mask is a prefix mask, whose address is a
// unicast host address under it, and whose non-zero gateways are unicast
// host addresses on the station's subnet. Any other Origin is invalid. The
// record's RouteTableSize entries must be there to read.
BOOLEAN CheckNicSettings(const NIC_IP4_SETTINGS* Settings);
