// EFI_DEVICE_PATH_PROTOCOL and the node layouts the system reads or builds.
// Nodes are byte-aligned; every record here is packed and its multi-byte
// fields may sit at any address.
#pragma once
#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian, whole node including this header
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// Sub-types.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

#pragma pack(push, 1)

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

// A vendor node (hardware, messaging or media) names itself by GUID; any
// vendor data follows up to Header.Length.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, StaticIpAddress) == 18);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, SubnetMask) == 23);

// Followed by the target name (ASCII, not terminated) up to Header.Length.
struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;
  UINT16 LoginOption;
  UINT64 Lun;
  UINT16 TargetPortalGroupTag;
};
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18);
static_assert(__builtin_offsetof(ISCSI_DEVICE_PATH, Lun) == 8);

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);

// Followed by the NUL-terminated UTF-16 path name.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
};

#pragma pack(pop)
