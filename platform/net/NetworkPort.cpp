#include "platform/net/NetworkPort.h"

#include <algorithm>

namespace hosted {
namespace {

SimpleNetworkOptions SnpOptionsOf(const NetworkPortOptions& o) {
  SimpleNetworkOptions s;
  s.macAddress = o.macAddress;
  s.ifType = o.ifType;
  s.macAddressChangeable = o.macAddressChangeable;
  s.mediaPresentSupported = o.mediaPresentSupported;
  return s;
}

NetworkMedia MediaOf(const NetworkPortOptions& o) {
  NetworkMedia m;
  m.present = o.mediaPresent;
  return m;
}

constexpr UINT16 kMaxVlanId = 4094;
constexpr UINT8 kMaxPriority = 7;
// The device path and simple network are the first two protocols on the
// port handle; the services come after them.
constexpr std::size_t kPathAndSimpleNetwork = 2;

}  // namespace

NetworkPort::NetworkPort(Platform& platform, NetworkPortOptions options)
    : platform_(platform),
      bs_(*platform.BootServices()),
      options_(options),
      media_(MediaOf(options)),
      nicDriver_(bs_, [this](EFI_HANDLE c, UINTN n, EFI_HANDLE* k) { return StopNic(c, n, k); }),
      mnpDriver_(bs_, [this](EFI_HANDLE c, UINTN n, EFI_HANDLE* k) { return StopServices(c, n, k); }),
      pci_(options.pciBus, options.pciDevice, options.pciFunction),
      pciPath_(PciFunctionPath(options.pciBus, options.pciDevice, options.pciFunction)),
      pciHandle_(bs_),
      snp_(SnpOptionsOf(options), media_),
      vlanConfig_(*this),
      portHandle_(bs_) {
  MAC_ADDR_DEVICE_PATH mac = MacNode(options.macAddress, options.ifType);
  path_ = pciPath_.Append(&mac, sizeof mac);
  status_ = Create();
  if (EFI_ERROR(status_)) Destroy();
}

NetworkPort::~NetworkPort() { Destroy(); }

EFI_STATUS NetworkPort::Create() {
  EFI_STATUS status = nicDriver_.Install();
  if (EFI_ERROR(status)) return status;
  status = mnpDriver_.Install();
  if (EFI_ERROR(status)) return status;

  status = pciHandle_.Install(EFI_DEVICE_PATH_PROTOCOL_GUID, pciPath_.Get());
  if (EFI_ERROR(status)) return status;
  status = pciHandle_.Install(EFI_PCI_IO_PROTOCOL_GUID, pci_.Protocol());
  if (EFI_ERROR(status)) return status;
  void* iface = nullptr;
  status = bs_.OpenProtocol(PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, &iface, NicDriverHandle(), PciHandle(),
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  pciHeld_ = true;

  status = portHandle_.Install(EFI_DEVICE_PATH_PROTOCOL_GUID, path_.Get());
  if (EFI_ERROR(status)) return status;
  status = portHandle_.Install(EFI_SIMPLE_NETWORK_PROTOCOL_GUID, snp_.Protocol());
  if (EFI_ERROR(status)) return status;
  // The port is the PCI function's child, as the NIC driver that produced
  // its simple network records it.
  status = bs_.OpenProtocol(PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, &iface, NicDriverHandle(), Handle(),
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) return status;
  portUp_ = true;
  return StartServices();
}

EFI_STATUS NetworkPort::StartServices() {
  void* iface = nullptr;
  EFI_STATUS status = bs_.OpenProtocol(Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &iface, DriverHandle(),
                                       Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  servicesStarted_ = true;
  mnp_ = std::make_unique<ManagedNetworkService>(bs_, DriverHandle(), Handle(), snp_);
  status = portHandle_.Install(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, mnp_->ServiceBinding());
  if (EFI_ERROR(status)) return status;
  if (options_.dhcp4) {
    dhcp4_ = std::make_unique<Dhcp4Service>(platform_, Handle(), *options_.dhcp4, &media_);
    if (EFI_ERROR(dhcp4_->Status())) return dhcp4_->Status();
  }
  if (options_.vlanConfig) {
    status = portHandle_.Install(EFI_VLAN_CONFIG_PROTOCOL_GUID, vlanConfig_.Protocol());
    if (EFI_ERROR(status)) return status;
    vlanConfig_.Restore();
  }
  return EFI_SUCCESS;
}

std::optional<HostLink> NetworkPort::VlanParentLink() const {
  if (!options_.vlanServices) return std::nullopt;
  if (options_.vlanServices->portLink) return options_.vlanServices->portLink;
  if (options_.dhcp4) return options_.dhcp4->link;
  return std::nullopt;
}

EFI_STATUS NetworkPort::TakeDownServices() {
  if (!servicesStarted_) return EFI_SUCCESS;
  // VLAN devices first, then the services on the port (whose removal stops
  // the drivers bound to them, which destroy their own children), then the
  // children nobody destroyed, whose opens would keep the simple network
  // pinned; the hold on the simple network goes last. A refusal stops the
  // teardown where it is, so what is left is still whole.
  while (!vlans_.empty()) {
    EFI_STATUS status = vlans_.back()->Destroy();
    if (EFI_ERROR(status)) return status;
    vlans_.pop_back();
  }
  dhcp4_.reset();
  EFI_STATUS status = portHandle_.UninstallDownTo(kPathAndSimpleNetwork);
  if (EFI_ERROR(status)) return status;
  if (mnp_) {
    status = mnp_->DestroyAllChildren();
    if (EFI_ERROR(status)) return status;
  }
  (void)bs_.CloseProtocol(Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, DriverHandle(), Handle());
  servicesStarted_ = false;
  return EFI_SUCCESS;
}

EFI_STATUS NetworkPort::StopServices(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE* children) {
  if (controller != Handle() || !servicesStarted_) return EFI_UNSUPPORTED;
  if (childCount == 0) return TakeDownServices();
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; i < childCount; ++i) {
    EFI_HANDLE child = children[i];
    EFI_STATUS status = EFI_SUCCESS;
    auto vlan = std::find_if(vlans_.begin(), vlans_.end(), [&](const auto& v) { return v->Handle() == child; });
    if (vlan != vlans_.end()) {
      status = RemoveVlanDevice((*vlan)->VlanId());
    } else if (mnp_ && mnp_->IsChild(child)) {
      status = mnp_->DestroyChildOn(child);
    } else {
      // A child of a VLAN device that runs over the port's own simple
      // network; it is gone already when its device went earlier.
      for (auto& v : vlans_)
        if (v->ManagedNetwork().IsChild(child)) status = v->ManagedNetwork().DestroyChildOn(child);
    }
    if (EFI_ERROR(status) && !EFI_ERROR(result)) result = status;
  }
  return result;
}

EFI_STATUS NetworkPort::TakeDownPort() {
  // The simple network goes first: its removal runs the managed-network
  // layer's Stop through the driver model, and a driver that will not let
  // go of its services refuses it with nothing changed.
  EFI_STATUS status = portHandle_.Uninstall(EFI_SIMPLE_NETWORK_PROTOCOL_GUID, snp_.Protocol());
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  (void)bs_.CloseProtocol(PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, NicDriverHandle(), Handle());
  portUp_ = false;
  return portHandle_.UninstallAll();
}

EFI_STATUS NetworkPort::StopNic(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE* children) {
  if (controller != PciHandle() || !pciHeld_) return EFI_UNSUPPORTED;
  if (childCount == 0) {
    (void)bs_.CloseProtocol(PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, NicDriverHandle(), PciHandle());
    pciHeld_ = false;
    return EFI_SUCCESS;
  }
  for (UINTN i = 0; i < childCount; ++i) {
    if (children[i] != Handle() || !portUp_) continue;
    EFI_STATUS status = TakeDownPort();
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

void NetworkPort::Destroy() {
  // The layers from the top, as their Stops would take them down. Statuses
  // are ignored because a destructor has no one to tell; whatever a driver
  // still holds shows up in the platform's account.
  (void)TakeDownServices();
  if (servicesStarted_) {
    (void)bs_.CloseProtocol(Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, DriverHandle(), Handle());
    servicesStarted_ = false;
  }
  vlans_.clear();
  if (portUp_) {
    (void)bs_.CloseProtocol(PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, NicDriverHandle(), Handle());
    portUp_ = false;
  }
  (void)portHandle_.UninstallAll();
  if (pciHeld_) {
    (void)bs_.CloseProtocol(PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, NicDriverHandle(), PciHandle());
    pciHeld_ = false;
  }
  (void)pciHandle_.UninstallAll();
  (void)mnpDriver_.Uninstall();
  (void)nicDriver_.Uninstall();
}

EFI_STATUS NetworkPort::AddVlanDevice(UINT16 vlanId, UINT8 priority, VlanDeviceOptions options) {
  if (!servicesStarted_) return EFI_NOT_STARTED;
  if (vlanId > kMaxVlanId || priority > kMaxPriority) return EFI_INVALID_PARAMETER;
  if (VlanDevice* existing = FindVlanDevice(vlanId)) {
    existing->SetPriority(priority);
    return EFI_SUCCESS;
  }
  auto device = std::make_unique<VlanDevice>(*this, vlanId, priority, options);
  EFI_STATUS status = device->Create();
  if (EFI_ERROR(status)) return status;
  vlans_.push_back(std::move(device));
  return EFI_SUCCESS;
}

EFI_STATUS NetworkPort::RemoveVlanDevice(UINT16 vlanId) {
  auto it = std::find_if(vlans_.begin(), vlans_.end(), [&](const auto& v) { return v->VlanId() == vlanId; });
  if (it == vlans_.end()) return EFI_NOT_FOUND;
  EFI_STATUS status = (*it)->Destroy();
  if (EFI_ERROR(status)) return status;
  vlans_.erase(it);
  return EFI_SUCCESS;
}

VlanDevice* NetworkPort::FindVlanDevice(UINT16 vlanId) {
  for (auto& v : vlans_)
    if (v->VlanId() == vlanId) return v.get();
  return nullptr;
}

}  // namespace hosted
