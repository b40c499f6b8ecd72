/*
 * Turns a port's VLAN list into the bytes of one variable and back, and moves those bytes through
 * the runtime services. Reading fetches the value and hands it to the decoder; writing encodes the
 * list first. Both derive the name from the MAC address, so a record belongs to an address. No
 * state is kept between calls.
 */
#include "platform/net/VlanConfigVariable.h"

#include <algorithm>
#include <cstring>

#include "uefi/protocol/VlanConfig.h"

namespace hosted {

std::u16string VlanVariableName(const MacBytes& mac) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string name;
  for (UINT8 b : mac) {
    // The high half comes first and zeros are kept: 0x0A gives "0A".
    name += kDigits[b >> 4];
    name += kDigits[b & 0x0F];
  }
  return name;
}

std::vector<UINT8> EncodeStoredVlans(const std::vector<StoredVlan>& vlans) {
  std::vector<UINT8> bytes(vlans.size() * sizeof(VLAN_STORED_ENTRY));
  for (std::size_t i = 0; i < vlans.size(); ++i) {
    // Zeroing the entry also clears Reserved, which the decoder requires to be 0.
    VLAN_STORED_ENTRY e{};
    e.VlanId.Set(vlans[i].id);
    e.Priority = vlans[i].priority;
    std::memcpy(bytes.data() + i * sizeof e, &e, sizeof e);
  }
  return bytes;
}

bool DecodeStoredVlans(const UINT8* data, std::size_t size, std::vector<StoredVlan>& vlans) {
  vlans.clear();
  // Size 0 passes and decodes to an empty list.
  if (size % sizeof(VLAN_STORED_ENTRY) != 0) return false;
  std::vector<StoredVlan> decoded;
  for (std::size_t at = 0; at < size; at += sizeof(VLAN_STORED_ENTRY)) {
    VLAN_STORED_ENTRY e;
    std::memcpy(&e, data + at, sizeof e);
    const StoredVlan v{e.VlanId.Get(), e.Priority};
    if (v.id > MAX_VLAN_ID || v.priority > MAX_VLAN_PRIORITY || e.Reserved != 0) return false;
    if (std::any_of(decoded.begin(), decoded.end(), [&](const StoredVlan& d) { return d.id == v.id; })) return false;
    decoded.push_back(v);
  }
  // The caller's list is filled only after every entry has passed, so a bad last entry leaves it
  // empty.
  vlans = std::move(decoded);
  return true;
}

EFI_STATUS ReadStoredVlans(EFI_RUNTIME_SERVICES& rt, const MacBytes& mac, std::vector<StoredVlan>& vlans) {
  vlans.clear();
  std::u16string name = VlanVariableName(mac);
  // Every VLAN id once: the largest value a valid record can have.
  std::vector<UINT8> data((MAX_VLAN_ID + 1) * sizeof(VLAN_STORED_ENTRY));
  UINTN size = data.size();
  UINT32 attributes = 0;
  EFI_STATUS status = rt.GetVariable(name.c_str(), &HOSTED_VLAN_CONFIG_VARIABLE_GUID,
                                     &attributes, &size, data.data());
  // The buffer holds 4095 entries. A longer value must repeat an id or hold an invalid one, so it
  // is refused unread.
  if (status == EFI_BUFFER_TOO_SMALL) return EFI_COMPROMISED_DATA;
  if (EFI_ERROR(status)) return status;
  return DecodeStoredVlans(data.data(), size, vlans) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

EFI_STATUS WriteStoredVlans(EFI_RUNTIME_SERVICES& rt, const MacBytes& mac, const std::vector<StoredVlan>& vlans) {
  std::u16string name = VlanVariableName(mac);
  std::vector<UINT8> bytes = EncodeStoredVlans(vlans);
  // A size of 0 makes SetVariable delete the variable.
  EFI_STATUS status = rt.SetVariable(name.c_str(), &HOSTED_VLAN_CONFIG_VARIABLE_GUID,
                                     kVlanVariableAttributes, bytes.size(), bytes.empty() ? nullptr : bytes.data());
  // Nothing to delete is what an empty list wants.
  return bytes.empty() && status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
}

}  // namespace hosted
