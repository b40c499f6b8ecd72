// EFI_VLAN_CONFIG_PROTOCOL of a hosted port: Set, Find and Remove create,
// list and remove the port's VLAN devices. The configuration lives only as
// long as the port does.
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

 private:
  friend struct VlanConfigServices;

  EFI_VLAN_CONFIG_PROTOCOL protocol_{};
  NetworkPort& port_;
};

}  // namespace hosted
