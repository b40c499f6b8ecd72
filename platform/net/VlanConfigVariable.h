// What the hosted VLAN configuration keeps of a port, as a firmware network
// stack keeps it: the port's VLANs in one non-volatile variable, named by
// the port's MAC address as twelve upper-case hexadecimal digits
// ("001122AABBCC") under HOSTED_VLAN_CONFIG_VARIABLE_GUID, so that they are
// made again when the port comes up on the next boot. The value is a list
// of VLAN_STORED_ENTRY records in the order the VLANs were made; a port
// without VLANs has no variable.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/net/NetworkPortPaths.h"
#include "uefi/SystemTable.h"

namespace hosted {

inline constexpr EFI_GUID HOSTED_VLAN_CONFIG_VARIABLE_GUID = {
    0x5f0c2b71, 0x93d4, 0x4e8a, {0xb6, 0x1e, 0x27, 0xc9, 0x40, 0xd3, 0x8a, 0x15}};
inline constexpr UINT32 kVlanVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// A stored 16-bit integer, least significant byte first.
struct StoredLe16 {
  UINT8 Bytes[2];
  constexpr UINT16 Get() const { return UINT16(Bytes[0] | (UINT16(Bytes[1]) << 8)); }
  constexpr void Set(UINT16 v) {
    Bytes[0] = UINT8(v);
    Bytes[1] = UINT8(v >> 8);
  }
};

#pragma pack(push, 1)
struct VLAN_STORED_ENTRY {
  StoredLe16 VlanId;  // 0 to 4094
  UINT8 Priority;     // 0 to 7
  UINT8 Reserved;     // 0
};
#pragma pack(pop)
static_assert(sizeof(VLAN_STORED_ENTRY) == 4 && alignof(VLAN_STORED_ENTRY) == 1);
static_assert(__builtin_offsetof(VLAN_STORED_ENTRY, VlanId) == 0);
static_assert(__builtin_offsetof(VLAN_STORED_ENTRY, Priority) == 2);
static_assert(__builtin_offsetof(VLAN_STORED_ENTRY, Reserved) == 3);

struct StoredVlan {
  UINT16 id;
  UINT8 priority;
  bool operator==(const StoredVlan&) const = default;
};

std::u16string VlanVariableName(const MacBytes& mac);
std::vector<UINT8> EncodeStoredVlans(const std::vector<StoredVlan>& vlans);
// False for a value that is no such list: a size that is not a multiple of
// the entry's, an id or priority out of range, a reserved byte set, or an
// id listed twice.
bool DecodeStoredVlans(const UINT8* data, std::size_t size, std::vector<StoredVlan>& vlans);

// Through the runtime variable services. Read: EFI_NOT_FOUND when the port
// has none stored, EFI_COMPROMISED_DATA for a value that does not decode.
// Write: an empty list deletes the variable.
EFI_STATUS ReadStoredVlans(EFI_RUNTIME_SERVICES& rt, const MacBytes& mac, std::vector<StoredVlan>& vlans);
EFI_STATUS WriteStoredVlans(EFI_RUNTIME_SERVICES& rt, const MacBytes& mac, const std::vector<StoredVlan>& vlans);

}  // namespace hosted
