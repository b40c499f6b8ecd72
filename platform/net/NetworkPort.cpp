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
      driverHandle_(bs_),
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
  // The interface of the driver marker is the port itself; nothing reads it.
  EFI_STATUS status = driverHandle_.Install(HOSTED_NETWORK_PORT_DRIVER_GUID, this);
  if (EFI_ERROR(status)) return status;

  status = pciHandle_.Install(EFI_DEVICE_PATH_PROTOCOL_GUID, pciPath_.Get());
  if (EFI_ERROR(status)) return status;
  status = pciHandle_.Install(EFI_PCI_IO_PROTOCOL_GUID, pci_.Protocol());
  if (EFI_ERROR(status)) return status;

  status = portHandle_.Install(EFI_DEVICE_PATH_PROTOCOL_GUID, path_.Get());
  if (EFI_ERROR(status)) return status;
  status = portHandle_.Install(EFI_SIMPLE_NETWORK_PROTOCOL_GUID, snp_.Protocol());
  if (EFI_ERROR(status)) return status;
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
  }

  // The port is the PCI function's child, as the network driver that
  // produced its simple network would have recorded it.
  void* pciIo = nullptr;
  status = bs_.OpenProtocol(PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, &pciIo, DriverHandle(), Handle(),
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) return status;
  pciRelationOpen_ = true;
  return EFI_SUCCESS;
}

void NetworkPort::Destroy() {
  // VLAN devices first, then the services on the port (whose removal stops
  // the drivers bound to them, which destroy their own children), then the
  // children nobody destroyed, then the simple network and path, whose
  // child relations must be closed by then. Statuses are ignored because a
  // destructor has no one to tell; whatever a driver still holds shows up
  // in the platform's account.
  for (auto it = vlans_.rbegin(); it != vlans_.rend(); ++it) (void)(*it)->Destroy();
  vlans_.clear();
  dhcp4_.reset();
  (void)portHandle_.UninstallDownTo(kPathAndSimpleNetwork);
  if (mnp_) (void)mnp_->DestroyAllChildren();
  if (pciRelationOpen_) {
    (void)bs_.CloseProtocol(PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, DriverHandle(), Handle());
    pciRelationOpen_ = false;
  }
  (void)portHandle_.UninstallAll();
  (void)pciHandle_.UninstallAll();
  (void)driverHandle_.UninstallAll();
}

EFI_STATUS NetworkPort::AddVlanDevice(UINT16 vlanId, UINT8 priority, VlanDeviceOptions options) {
  if (EFI_ERROR(status_)) return EFI_NOT_STARTED;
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
