// A hosted network port, as tests and tools build one: a PCI function handle
// (EFI_PCI_IO_PROTOCOL and a root-bridge/PCI device path), the port's own
// controller handle below it (device path with the MAC node,
// EFI_SIMPLE_NETWORK_PROTOCOL, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL,
// EFI_VLAN_CONFIG_PROTOCOL) and VLAN devices below the port. Everything is
// installed through the boot services on construction and removed on
// destruction. A service that installed itself on the port handle directly
// goes before the port; the port goes before the platform.
//
// Two drivers of the platform's own hold the port as firmware's would: the
// NIC driver holds the PCI function's PCI I/O BY_DRIVER and produced the
// port handle, the managed-network layer holds the port's simple network
// BY_DRIVER and produced the services on it and the VLAN devices below it.
// So another driver's BY_DRIVER open of either is refused, and
// DisconnectController (or an uninstall of what they hold) runs their Stop:
// the managed-network layer destroys its children and takes its services
// off (the drivers bound to those stop first), the NIC driver then takes
// the port handle down. A port taken down stays down until it is destroyed.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/Dhcp4Service.h"
#include "platform/net/ManagedNetwork.h"
#include "platform/net/NetworkPortDriver.h"
#include "platform/net/NetworkPortHandles.h"
#include "platform/net/NetworkPortPaths.h"
#include "platform/net/NetworkPortVlanConfig.h"
#include "platform/net/PciIo.h"
#include "platform/Platform.h"
#include "platform/net/SimpleNetwork.h"
#include "platform/net/VlanDevice.h"

namespace hosted {

struct NetworkPortOptions {
  MacBytes macAddress{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  UINT8 pciBus = 0;
  UINT8 pciDevice = 0;
  UINT8 pciFunction = 0;
  UINT8 ifType = 1;  // Ethernet
  bool mediaPresent = true;
  bool mediaPresentSupported = true;
  bool macAddressChangeable = false;
  // EFI_VLAN_CONFIG_PROTOCOL on the port handle, as the firmware's
  // managed-network driver gives every Ethernet port.
  bool vlanConfig = true;
  // A DHCP4 service binding on the port handle, running DHCPv4 on the host
  // link named here.
  std::optional<Dhcp4ServiceOptions> dhcp4 = std::nullopt;
  // TCP4 and DHCP4 service bindings on every VLAN device of the port, as a
  // firmware network stack gives each VLAN device (see VlanDevice.h).
  std::optional<VlanServiceOptions> vlanServices = std::nullopt;
};

class NetworkPort {
 public:
  NetworkPort(Platform& platform, NetworkPortOptions options = {});
  ~NetworkPort();
  NetworkPort(const NetworkPort&) = delete;
  NetworkPort& operator=(const NetworkPort&) = delete;

  // EFI_SUCCESS once everything is installed; otherwise the first failure,
  // with nothing left installed.
  EFI_STATUS Status() const { return status_; }

  EFI_HANDLE Handle() const { return portHandle_.Handle(); }
  EFI_HANDLE PciHandle() const { return pciHandle_.Handle(); }
  // The managed-network layer's agent: it holds the simple network and
  // records the VLAN devices and managed-network children.
  EFI_HANDLE DriverHandle() const { return mnpDriver_.Handle(); }
  // The NIC driver's agent: it holds the PCI I/O and records the port.
  EFI_HANDLE NicDriverHandle() const { return nicDriver_.Handle(); }
  // False once a disconnect took the port handle down.
  bool Up() const { return portUp_; }
  EFI_DEVICE_PATH_PROTOCOL* DevicePath() { return path_.Get(); }
  const OwnedDevicePath& Path() const { return path_; }
  EFI_SIMPLE_NETWORK_PROTOCOL* SimpleNetworkProtocol() { return snp_.Protocol(); }
  SimpleNetworkDevice& SimpleNetwork() { return snp_; }
  ManagedNetworkService& ManagedNetwork() { return *mnp_; }
  Dhcp4Service* Dhcp4() { return dhcp4_.get(); }  // null unless the options asked for it
  const NetworkPortOptions& Options() const { return options_; }
  EFI_BOOT_SERVICES& BootServices() { return bs_; }
  Platform& platform() { return platform_; }
  // The host link of the port's VLAN devices' services: the one the
  // options name, else that of the port's DHCP4 service, else none.
  std::optional<HostLink> VlanParentLink() const;

  // Plugs or unplugs the cable; MediaPresent of the port and of its VLAN
  // devices follows on their next GetStatus or Initialize.
  void SetMediaPresent(bool present) { media_.present = present; }
  const NetworkMedia& Media() const { return media_; }

  // Creates the VLAN device, or updates the priority of an existing one
  // (what EFI_VLAN_CONFIG_PROTOCOL Set does, without its stored record:
  // a device made here is not kept for the next boot).
  // EFI_INVALID_PARAMETER for an id above 4094 or a priority above 7.
  EFI_STATUS AddVlanDevice(UINT16 vlanId, UINT8 priority = 0, VlanDeviceOptions options = {});
  // EFI_NOT_FOUND when there is no such VLAN device.
  EFI_STATUS RemoveVlanDevice(UINT16 vlanId);
  VlanDevice* FindVlanDevice(UINT16 vlanId);
  // In the order they were created.
  const std::vector<std::unique_ptr<VlanDevice>>& VlanDevices() const { return vlans_; }

  // Extra protocols on the port handle (a TCP4 or DHCP4 service binding,
  // say); whatever is still there when the port goes is removed with it.
  EFI_STATUS InstallOnHandle(const EFI_GUID& guid, void* iface) { return portHandle_.Install(guid, iface); }
  EFI_STATUS UninstallFromHandle(const EFI_GUID& guid, void* iface) { return portHandle_.Uninstall(guid, iface); }

 private:
  EFI_STATUS Create();
  EFI_STATUS StartServices();
  void Destroy();
  // The two drivers' Stop.
  EFI_STATUS StopServices(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE* children);
  EFI_STATUS StopNic(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE* children);
  // What each Stop without children lets go of.
  EFI_STATUS TakeDownServices();
  EFI_STATUS TakeDownPort();

  Platform& platform_;
  EFI_BOOT_SERVICES& bs_;
  NetworkPortOptions options_;
  NetworkMedia media_;
  EFI_STATUS status_ = EFI_NOT_STARTED;

  NetworkPortDriver nicDriver_;
  NetworkPortDriver mnpDriver_;
  PciFunction pci_;
  OwnedDevicePath pciPath_;
  HandleProtocols pciHandle_;
  OwnedDevicePath path_;
  SimpleNetworkDevice snp_;
  std::unique_ptr<ManagedNetworkService> mnp_;
  std::unique_ptr<Dhcp4Service> dhcp4_;
  VlanConfigService vlanConfig_;
  HandleProtocols portHandle_;
  bool pciHeld_ = false;          // PCI I/O open BY_DRIVER by the NIC driver
  bool portUp_ = false;           // the port handle exists, recorded as the PCI function's child
  bool servicesStarted_ = false;  // simple network open BY_DRIVER by the managed-network layer
  std::vector<std::unique_ptr<VlanDevice>> vlans_;
};

}  // namespace hosted
