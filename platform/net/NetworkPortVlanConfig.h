// EFI_VLAN_CONFIG_PROTOCOL of a hosted port: Set, Find and Remove create,
// list and remove the port's VLAN devices. Set and Remove also keep the
// port's VLANs in its stored record (VlanConfigVariable.h), which Restore
// reads when the port comes up, so the VLANs are there again on the next
// boot with the same variable store. A change whose record cannot be
// written is undone and the write's failure answered, so the devices and
// the record never disagree about a change the caller was told of.
#pragma once
#include "uefi/protocol/VlanConfig.h"

namespace hosted {

class NetworkPort;

class VlanConfigService {
 public:
  explicit VlanConfigService(NetworkPort& port);
  ~VlanConfigService();
  VlanConfigService(const VlanConfigService&) = delete;
  VlanConfigService& operator=(const VlanConfigService&) = delete;

  EFI_VLAN_CONFIG_PROTOCOL* Protocol() { return &protocol_; }

  // Makes the VLAN devices of the port's stored record. A record that does
  // not read back, or a device that cannot be made, is reported on stderr
  // and left out; the record itself is left as it is.
  void Restore();

 private:
  friend struct VlanConfigServices;

  EFI_STATUS Set(UINT16 vlanId, UINT8 priority);
  EFI_STATUS Remove(UINT16 vlanId);
  // Writes the port's VLAN devices, leaving out `except` (above 4094: none).
  EFI_STATUS Store(UINT32 except = MAX_VLAN_ID + 1);

  EFI_VLAN_CONFIG_PROTOCOL protocol_{};
  NetworkPort& port_;
};

}  // namespace hosted
