#include "platform/net/VlanDevice.h"

#include <string>

#include "platform/net/NetworkPort.h"

namespace hosted {

HostLink VlanHostLink(const HostLink& portLink, UINT16 vlanId) {
  HostLink link = portLink;
  if (!link.interface.empty()) link.interface += "." + std::to_string(vlanId);
  return link;
}

VlanDevice::VlanDevice(NetworkPort& port, UINT16 vlanId, UINT8 priority, VlanDeviceOptions options)
    : port_(port), vlanId_(vlanId), priority_(priority), options_(options), handle_(port.BootServices()) {
  VLAN_DEVICE_PATH node = VlanNode(vlanId);
  path_ = port.Path().Append(&node, sizeof node);
}

VlanDevice::~VlanDevice() { (void)Destroy(); }

EFI_STATUS VlanDevice::Create() {
  EFI_BOOT_SERVICES& bs = port_.BootServices();
  EFI_STATUS status = handle_.Install(EFI_DEVICE_PATH_PROTOCOL_GUID, path_.Get());
  if (EFI_ERROR(status)) return status;

  EFI_HANDLE snpHandle = port_.Handle();
  SimpleNetworkDevice* snp = &port_.SimpleNetwork();
  if (options_.ownSimpleNetwork) {
    SimpleNetworkOptions snpOptions;
    snpOptions.macAddress = port_.Options().macAddress;
    snpOptions.ifType = port_.Options().ifType;
    snpOptions.macAddressChangeable = port_.Options().macAddressChangeable;
    snpOptions.mediaPresentSupported = port_.Options().mediaPresentSupported;
    snp_ = std::make_unique<SimpleNetworkDevice>(snpOptions, port_.Media());
    status = handle_.Install(EFI_SIMPLE_NETWORK_PROTOCOL_GUID, snp_->Protocol());
    if (EFI_ERROR(status)) {
      (void)Destroy();
      return status;
    }
    snpHandle = Handle();
    snp = snp_.get();
  }

  mnp_ = std::make_unique<ManagedNetworkService>(bs, port_.DriverHandle(), snpHandle, *snp);
  status = handle_.Install(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, mnp_->ServiceBinding());
  if (EFI_ERROR(status)) {
    (void)Destroy();
    return status;
  }
  status = OpenRelation();
  if (EFI_ERROR(status)) {
    (void)Destroy();
    return status;
  }
  status = StartServices();
  if (EFI_ERROR(status)) {
    (void)Destroy();
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VlanDevice::StartServices() {
  if (!port_.Options().vlanServices) return EFI_SUCCESS;
  std::optional<HostLink> parent = port_.VlanParentLink();
  link_ = VlanHostLink(parent.value_or(HostLink{}), vlanId_);
  // The DHCP4 service first: the TCP4 children use the addresses its
  // leases put on the link.
  dhcp4_ = std::make_unique<Dhcp4Service>(port_.platform(), Handle(), Dhcp4ServiceOptions{.link = *link_},
                                          &port_.Media());
  if (EFI_ERROR(dhcp4_->Status())) return dhcp4_->Status();
  Tcp4ServiceOptions tcp;
  tcp.link = *link_;
  tcp4_ = std::make_unique<Tcp4Service>(port_.platform(), Handle(), tcp);
  return tcp4_->Status();
}

EFI_STATUS VlanDevice::OpenRelation() {
  void* snp = nullptr;
  EFI_STATUS status = port_.BootServices().OpenProtocol(port_.Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp,
                                                        port_.DriverHandle(), Handle(),
                                                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (!EFI_ERROR(status)) relationOpen_ = true;
  return status;
}

EFI_STATUS VlanDevice::Destroy() {
  EFI_BOOT_SERVICES& bs = port_.BootServices();
  // The managed-network children go first, as a firmware network stack
  // removes a VLAN: each driver holding one BY_DRIVER is stopped through it
  // and takes down what it built on the device (its interfaces, its child
  // handles and their opens of the services), which would otherwise pin the
  // services. Then the services, so that drivers bound to them stop too;
  // the relation to the port goes while the handle still exists to be
  // named, and the path last.
  // The TCP4 service runs over a managed-network child, so it is stopped
  // with the children; the DHCP4 service goes with the other services.
  EFI_STATUS status = EFI_SUCCESS;
  if (mnp_) {
    status = mnp_->DestroyAllChildren();
    if (EFI_ERROR(status)) return status;
  }
  tcp4_.reset();
  dhcp4_.reset();
  status = handle_.UninstallDownTo(KeptToTheEnd());
  if (EFI_ERROR(status)) return status;
  if (mnp_) {
    // Children a driver made while it was being stopped.
    status = mnp_->DestroyAllChildren();
    if (EFI_ERROR(status)) return status;
  }
  bool hadRelation = relationOpen_;
  if (relationOpen_) {
    (void)bs.CloseProtocol(port_.Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, port_.DriverHandle(), Handle());
    relationOpen_ = false;
  }
  status = handle_.UninstallAll();
  if (EFI_ERROR(status)) {
    if (hadRelation) (void)OpenRelation();
    return status;
  }
  mnp_.reset();
  snp_.reset();
  return EFI_SUCCESS;
}

std::size_t VlanDevice::KeptToTheEnd() const {
  // The device path, and the simple network when the device has its own.
  return snp_ ? 2 : 1;
}

}  // namespace hosted
