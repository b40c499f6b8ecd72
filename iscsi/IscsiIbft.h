// The iSCSI Boot Firmware Table ("iBFT", revision 1) that tells the
// operating system how to reach the targets the firmware logged in to: one
// initiator structure and, per claimed port, a NIC and a target structure,
// with the strings in a heap at the end of the table. Rebuilt from every
// tagged port and installed again through EFI_ACPI_TABLE_PROTOCOL whenever
// a port finishes its Start or is stopped.
#pragma once
#include "lib/base/ByteOrder.h"
#include "uefi/SystemTable.h"

#pragma pack(push, 1)

struct IBFT_HEADER {
  UINT8 Signature[4];  // "iBFT"
  LittleEndian<UINT32> Length;
  UINT8 Revision;  // 1
  UINT8 Checksum;  // the whole table sums to 0 modulo 256
  UINT8 OemId[6];
  UINT8 OemTableId[8];
  UINT8 Reserved[24];  // OEM revision, creator ID and revision, then 12 reserved bytes
};

// Common start of every structure.
struct IBFT_STRUCTURE_HEADER {
  UINT8 StructureId;
  UINT8 Version;  // 1
  LittleEndian<UINT16> Length;
  UINT8 Index;
  UINT8 Flags;
};

// Followed by one IBFT_PORT_OFFSETS per port.
struct IBFT_CONTROL {
  IBFT_STRUCTURE_HEADER Header;
  LittleEndian<UINT16> Extensions;
  LittleEndian<UINT16> InitiatorOffset;
};

struct IBFT_PORT_OFFSETS {
  LittleEndian<UINT16> Nic;
  LittleEndian<UINT16> Target;
};

struct IBFT_INITIATOR {
  IBFT_STRUCTURE_HEADER Header;
  UINT8 IsnsServer[16];
  UINT8 SlpServer[16];
  UINT8 PrimaryRadiusServer[16];
  UINT8 SecondaryRadiusServer[16];
  LittleEndian<UINT16> NameLength;
  LittleEndian<UINT16> NameOffset;
};

struct IBFT_NIC {
  IBFT_STRUCTURE_HEADER Header;
  UINT8 IpAddress[16];
  UINT8 SubnetPrefix;
  UINT8 Origin;
  UINT8 Gateway[16];
  UINT8 PrimaryDns[16];
  UINT8 SecondaryDns[16];
  UINT8 DhcpServer[16];
  LittleEndian<UINT16> Vlan;
  UINT8 Mac[6];
  LittleEndian<UINT16> PciLocation;  // bus << 8 | device << 3 | function
  LittleEndian<UINT16> HostNameLength;
  LittleEndian<UINT16> HostNameOffset;
};

struct IBFT_TARGET {
  IBFT_STRUCTURE_HEADER Header;
  UINT8 IpAddress[16];
  LittleEndian<UINT16> Port;
  UINT8 Lun[8];  // raw bytes, as stored
  UINT8 ChapType;
  UINT8 NicIndex;
  LittleEndian<UINT16> NameLength;
  LittleEndian<UINT16> NameOffset;
  LittleEndian<UINT16> ChapNameLength;
  LittleEndian<UINT16> ChapNameOffset;
  LittleEndian<UINT16> ChapSecretLength;
  LittleEndian<UINT16> ChapSecretOffset;
  LittleEndian<UINT16> ReverseChapNameLength;
  LittleEndian<UINT16> ReverseChapNameOffset;
  LittleEndian<UINT16> ReverseChapSecretLength;
  LittleEndian<UINT16> ReverseChapSecretOffset;
};

#pragma pack(pop)

static_assert(sizeof(IBFT_HEADER) == 48 && alignof(IBFT_HEADER) == 1);
static_assert(__builtin_offsetof(IBFT_HEADER, Length) == 4);
static_assert(__builtin_offsetof(IBFT_HEADER, Checksum) == 9);
static_assert(__builtin_offsetof(IBFT_HEADER, OemId) == 10);
static_assert(__builtin_offsetof(IBFT_HEADER, OemTableId) == 16);
static_assert(sizeof(IBFT_STRUCTURE_HEADER) == 6);
static_assert(sizeof(IBFT_CONTROL) == 10);
static_assert(sizeof(IBFT_PORT_OFFSETS) == 4);
static_assert(sizeof(IBFT_INITIATOR) == 74);
static_assert(__builtin_offsetof(IBFT_INITIATOR, NameLength) == 70);
static_assert(sizeof(IBFT_NIC) == 102);
static_assert(__builtin_offsetof(IBFT_NIC, SubnetPrefix) == 22);
static_assert(__builtin_offsetof(IBFT_NIC, Gateway) == 24);
static_assert(__builtin_offsetof(IBFT_NIC, DhcpServer) == 72);
static_assert(__builtin_offsetof(IBFT_NIC, Vlan) == 88);
static_assert(__builtin_offsetof(IBFT_NIC, Mac) == 90);
static_assert(__builtin_offsetof(IBFT_NIC, PciLocation) == 96);
static_assert(__builtin_offsetof(IBFT_NIC, HostNameOffset) == 100);
static_assert(sizeof(IBFT_TARGET) == 54);
static_assert(__builtin_offsetof(IBFT_TARGET, Port) == 22);
static_assert(__builtin_offsetof(IBFT_TARGET, Lun) == 24);
static_assert(__builtin_offsetof(IBFT_TARGET, ChapType) == 32);
static_assert(__builtin_offsetof(IBFT_TARGET, NameLength) == 34);
static_assert(__builtin_offsetof(IBFT_TARGET, ChapNameLength) == 38);
static_assert(__builtin_offsetof(IBFT_TARGET, ReverseChapSecretOffset) == 52);

inline constexpr UINT8 IBFT_ID_CONTROL = 1;
inline constexpr UINT8 IBFT_ID_INITIATOR = 2;
inline constexpr UINT8 IBFT_ID_NIC = 3;
inline constexpr UINT8 IBFT_ID_TARGET = 4;
inline constexpr UINT8 IBFT_STRUCTURE_VERSION = 1;
inline constexpr UINT8 IBFT_REVISION = 1;

inline constexpr UINT8 IBFT_FLAG_BLOCK_VALID = 0x01;
inline constexpr UINT8 IBFT_FLAG_BOOT_SELECTED = 0x02;
inline constexpr UINT8 IBFT_FLAG_GLOBAL = 0x04;  // NIC: the address is globally reachable

inline constexpr UINT8 IBFT_ORIGIN_MANUAL = 1;
inline constexpr UINT8 IBFT_ORIGIN_DHCP = 3;

// A table holding no more than the structures and strings of a few ports
// is this long; one whose names do not fit grows (see the builder).
inline constexpr UINTN IBFT_TABLE_LENGTH = 2048;
inline constexpr UINTN IBFT_CONTROL_OFFSET = sizeof(IBFT_HEADER);
// A control structure lists at least two ports.
inline constexpr UINTN IBFT_CONTROL_MIN_LENGTH = sizeof(IBFT_CONTROL) + 2 * sizeof(IBFT_PORT_OFFSETS);

// Every structure after the control structure starts on an 8-byte boundary.
constexpr UINTN IbftAlign8(UINTN Value) { return (Value + 7) & ~UINTN(7); }
// From the initiator's start to the first NIC's, from a NIC's start to its
// target's, and from a target's start to the next NIC's.
inline constexpr UINTN IBFT_INITIATOR_TO_NIC = IbftAlign8(sizeof(IBFT_INITIATOR));
inline constexpr UINTN IBFT_NIC_TO_TARGET = IbftAlign8(sizeof(IBFT_NIC));
inline constexpr UINTN IBFT_TARGET_TO_NIC = IbftAlign8(sizeof(IBFT_TARGET));
static_assert(IBFT_CONTROL_MIN_LENGTH == 18);
static_assert(IBFT_INITIATOR_TO_NIC == 80 && IBFT_NIC_TO_TARGET == 104 && IBFT_TARGET_TO_NIC == 56);

// Rebuilds and reinstalls the table from every port carrying the tag
// protocol; after the last port stops, no table remains. Every failure
// ends it silently, with no table installed once the old one is gone.
VOID PublishBootFirmwareTable();

// The ten zero bytes, two 0xFF bytes and the address of an IPv4-mapped
// IPv6 address.
VOID MapIp4ToIp6(const EFI_IPv4_ADDRESS* Ip4, UINT8 Ip6[16]);

// The NIC structure's subnet prefix of a mask held in network order: its
// prefix length, or 0 for a mask with holes, which has none.
UINT8 IbftSubnetPrefix(const EFI_IPv4_ADDRESS* Mask);

// bus << 8 | device << 3 | function of the PCI function the port sits on;
// 0 when it cannot be found.
UINT16 NicPciLocation(EFI_HANDLE NicHandle);
