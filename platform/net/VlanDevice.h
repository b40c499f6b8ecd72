// An 802.1Q VLAN device below a hosted network port: a child controller
// whose device path is the port's path plus a VLAN node, so that it has a
// MAC-plus-VLAN identity of its own. It carries its own managed-network
// service and, unless told otherwise, its own simple network instance (same
// MAC, same cable); its relation to the port is recorded as a firmware VLAN
// driver records it, by opening the port's simple network
// BY_CHILD_CONTROLLER.
//
// When the port's options ask for VLAN services, the device also carries a
// DHCP4 and a TCP4 service binding of its own, as a firmware network stack
// gives every VLAN device. Firmware tags the frames itself; here the host
// does: the services run over the host's 802.1Q interface of the port's
// link, named as `ip link add link IF name IF.ID type vlan id ID` names it,
// in the same network namespace (made by whoever set up the link). A port
// without a host link gives its devices services without one.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/net/Dhcp4HostLink.h"
#include "platform/net/Dhcp4Service.h"
#include "platform/net/ManagedNetwork.h"
#include "platform/net/NetworkPortHandles.h"
#include "platform/net/NetworkPortPaths.h"
#include "platform/net/SimpleNetwork.h"
#include "platform/net/Tcp4Service.h"

namespace hosted {

class NetworkPort;

struct VlanServiceOptions {
  // The port's host link; unset: that of the port's DHCP4 service.
  std::optional<HostLink> portLink = std::nullopt;
};

// The host link of VLAN `vlanId` on `portLink`: its 802.1Q interface
// "IF.ID" in the same namespace (no interface stays none).
HostLink VlanHostLink(const HostLink& portLink, UINT16 vlanId);

struct VlanDeviceOptions {
  // Without one, a consumer reaches the port's simple network through the
  // device path (LocateDevicePath stops at the port).
  bool ownSimpleNetwork = true;
};

class VlanDevice {
 public:
  VlanDevice(NetworkPort& port, UINT16 vlanId, UINT8 priority, VlanDeviceOptions options);
  ~VlanDevice();
  VlanDevice(const VlanDevice&) = delete;
  VlanDevice& operator=(const VlanDevice&) = delete;

  // Installs everything; on failure nothing is left installed.
  EFI_STATUS Create();
  // Removes everything; on a refusal (a driver that will not let go of an
  // interface) what could not be removed stays, the relation to the port
  // with it, and the refusal is answered.
  EFI_STATUS Destroy();

  EFI_HANDLE Handle() const { return handle_.Handle(); }
  UINT16 VlanId() const { return vlanId_; }
  UINT8 Priority() const { return priority_; }
  void SetPriority(UINT8 priority) { priority_ = priority; }
  EFI_DEVICE_PATH_PROTOCOL* DevicePath() { return path_.Get(); }
  // Null when the device has no simple network of its own.
  SimpleNetworkDevice* SimpleNetwork() { return snp_.get(); }
  ManagedNetworkService& ManagedNetwork() { return *mnp_; }
  // Null unless the port gives its VLAN devices services.
  Dhcp4Service* Dhcp4() { return dhcp4_.get(); }
  Tcp4Service* Tcp4() { return tcp4_.get(); }
  // The host link those services run over.
  const std::optional<HostLink>& Link() const { return link_; }

  // Extra protocols on the device handle (a TCP4 or DHCP4 service binding,
  // say); whatever is still there when the device goes is removed with it.
  EFI_STATUS InstallOnHandle(const EFI_GUID& guid, void* iface) { return handle_.Install(guid, iface); }
  EFI_STATUS UninstallFromHandle(const EFI_GUID& guid, void* iface) { return handle_.Uninstall(guid, iface); }

 private:
  EFI_STATUS OpenRelation();
  EFI_STATUS StartServices();
  std::size_t KeptToTheEnd() const;

  NetworkPort& port_;
  UINT16 vlanId_;
  UINT8 priority_;
  VlanDeviceOptions options_;
  OwnedDevicePath path_;
  std::unique_ptr<SimpleNetworkDevice> snp_;
  std::unique_ptr<ManagedNetworkService> mnp_;
  std::optional<HostLink> link_;
  std::unique_ptr<Dhcp4Service> dhcp4_;
  std::unique_ptr<Tcp4Service> tcp4_;
  HandleProtocols handle_;
  bool relationOpen_ = false;
};

}  // namespace hosted
