// The stored records of the iSCSI initiator: per port a settings record and
// a CHAP record, the list of the ports the driver has seen, and the
// initiator name. Each is read and written whole; there is no version field
// and no checksum, so these layouts are the format and never change.
#pragma once
#include "lib/base/ByteOrder.h"
#include "uefi/Base.h"
#include "uefi/protocol/IscsiInitiatorName.h"

// The settings records and "I_NAME" are kept under the vendor GUID of
// EFI_ISCSI_INITIATOR_NAME_PROTOCOL; the CHAP records under their own.
inline constexpr EFI_GUID ISCSI_CHAP_VARIABLE_GUID = {
    0x786ec0ac, 0x65ae, 0x4d1b, {0xb1, 0x37, 0x0d, 0x11, 0x0a, 0x48, 0x37, 0x97}};

// The configuration form set; also the vendor GUID of the port list.
inline constexpr EFI_GUID ISCSI_FORMSET_GUID = {
    0x6456ed61, 0x3579, 0x41c9, {0x8a, 0x26, 0x0a, 0x0b, 0xd6, 0x2b, 0x78, 0xfc}};

inline constexpr UINT32 ISCSI_CONFIG_VARIABLE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
static_assert(ISCSI_CONFIG_VARIABLE_ATTRIBUTES == 3);

inline constexpr const CHAR16* ISCSI_NIC_LIST_VARIABLE_NAME = u"iSCSIDeviceList";
inline constexpr const CHAR16* ISCSI_INITIATOR_NAME_VARIABLE_NAME = u"I_NAME";

// An iSCSI name, its terminator included: the initiator name and a target
// name are at most 223 characters.
inline constexpr UINTN ISCSI_NAME_MAX_SIZE = 224;

inline constexpr UINT16 ISCSI_WELL_KNOWN_PORT = 3260;

// The ISID type bits (the top two of the first byte): 00 is the OUI format.
inline constexpr UINT8 ISCSI_ISID_OUI_MASK = 0x3F;

inline constexpr UINT8 ISCSI_CHAP_NONE = 0;
inline constexpr UINT8 ISCSI_CHAP_ONE_WAY = 1;  // the initiator proves itself
inline constexpr UINT8 ISCSI_CHAP_MUTUAL = 2;   // both sides prove themselves

inline constexpr UINTN ISCSI_CHAP_NAME_SIZE = 127;   // 126 characters and the terminator
inline constexpr UINTN ISCSI_CHAP_SECRET_SIZE = 17;  // 16 characters and the terminator

#pragma pack(push, 1)

// Addresses are in network order (a.b.c.d as the bytes a, b, c, d). Every
// text field holds its terminator within its width.
struct ISCSI_PORT_SETTINGS {
  UINT8 PortEnabled;      // 1: log in on this port when it starts
  UINT8 AddressFromDhcp;  // 1: address, mask and gateway come from DHCP
  EFI_IPv4_ADDRESS LocalAddress;
  EFI_IPv4_ADDRESS LocalNetmask;
  EFI_IPv4_ADDRESS LocalGateway;  // 0.0.0.0 for none
  UINT8 TargetFromDhcp;           // 1: target address, port, LUN and name come from the root path
  CHAR8 TargetIqn[ISCSI_NAME_MAX_SIZE];
  EFI_IPv4_ADDRESS TargetIpAddress;
  LittleEndian<UINT16> TargetTcpPort;
  UINT8 BootLogicalUnit[8];  // SCSI LUN: four 16-bit groups, most significant byte first
  UINT8 SessionIsid[6];      // in the byte order of the login PDU
};

// The secrets are kept as the text the user entered: the stored format has
// no other form, so nothing may ever print or show them.
struct ISCSI_CHAP_SETTINGS {
  UINT8 ChapMode;  // ISCSI_CHAP_NONE, ISCSI_CHAP_ONE_WAY or ISCSI_CHAP_MUTUAL
  CHAR8 InitiatorChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 InitiatorChapSecret[ISCSI_CHAP_SECRET_SIZE];  // 12 to 16 characters through the form
  CHAR8 TargetChapName[ISCSI_CHAP_NAME_SIZE];         // mutual CHAP only
  CHAR8 TargetChapSecret[ISCSI_CHAP_SECRET_SIZE];     // mutual CHAP only
};

// One port the driver has seen. Only the first MacAddressSize bytes of
// MacAddress carry meaning; the rest are written as zero and never compared.
struct ISCSI_NIC_LIST_ITEM {
  UINT8 MacAddress[32];
  UINT8 MacAddressSize;
  LittleEndian<UINT16> VlanId;  // 0 for a port that is not a VLAN device
};

// "iSCSIDeviceList": the count, then Count items back to back, so the
// variable is exactly 1 + 35 * Count bytes.
struct ISCSI_NIC_LIST_RECORD {
  UINT8 Count;
};

#pragma pack(pop)

static_assert(sizeof(ISCSI_PORT_SETTINGS) == 259 && alignof(ISCSI_PORT_SETTINGS) == 1);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, PortEnabled) == 0);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, AddressFromDhcp) == 1);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, LocalAddress) == 2);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, LocalNetmask) == 6);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, LocalGateway) == 10);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, TargetFromDhcp) == 14);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, TargetIqn) == 15);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, TargetIpAddress) == 239);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, TargetTcpPort) == 243);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, BootLogicalUnit) == 245);
static_assert(__builtin_offsetof(ISCSI_PORT_SETTINGS, SessionIsid) == 253);

static_assert(sizeof(ISCSI_CHAP_SETTINGS) == 289 && alignof(ISCSI_CHAP_SETTINGS) == 1);
static_assert(__builtin_offsetof(ISCSI_CHAP_SETTINGS, ChapMode) == 0);
static_assert(__builtin_offsetof(ISCSI_CHAP_SETTINGS, InitiatorChapName) == 1);
static_assert(__builtin_offsetof(ISCSI_CHAP_SETTINGS, InitiatorChapSecret) == 128);
static_assert(__builtin_offsetof(ISCSI_CHAP_SETTINGS, TargetChapName) == 145);
static_assert(__builtin_offsetof(ISCSI_CHAP_SETTINGS, TargetChapSecret) == 272);

static_assert(sizeof(ISCSI_NIC_LIST_ITEM) == 35 && alignof(ISCSI_NIC_LIST_ITEM) == 1);
static_assert(__builtin_offsetof(ISCSI_NIC_LIST_ITEM, MacAddress) == 0);
static_assert(__builtin_offsetof(ISCSI_NIC_LIST_ITEM, MacAddressSize) == 32);
static_assert(__builtin_offsetof(ISCSI_NIC_LIST_ITEM, VlanId) == 33);
static_assert(sizeof(ISCSI_NIC_LIST_ITEM::MacAddress) == sizeof(EFI_MAC_ADDRESS));

static_assert(sizeof(ISCSI_NIC_LIST_RECORD) == 1);
inline constexpr UINTN ISCSI_NIC_LIST_ITEMS_OFFSET = 1;

// The count is one byte: a list names at most this many ports.
inline constexpr UINTN ISCSI_NIC_LIST_MAX_ITEMS = 255;

constexpr UINTN IscsiNicListSize(UINTN Count) {
  return ISCSI_NIC_LIST_ITEMS_OFFSET + sizeof(ISCSI_NIC_LIST_ITEM) * Count;
}
static_assert(IscsiNicListSize(2) == 71);
