#include "platform/net/NetworkPortVlanConfig.h"

#include <new>

#include "platform/net/NetworkPort.h"
#include "platform/net/NetworkPortRegistry.h"
#include "platform/net/NetworkServiceCall.h"

namespace hosted {
namespace {
using Registry = InterfaceRegistry<VlanConfigService>;
}

struct VlanConfigServices {
  static EFI_STATUS EFIAPI Set(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId, UINT8 Priority) {
    EnterNetworkService("EFI_VLAN_CONFIG_PROTOCOL.Set");
    VlanConfigService* s = Registry::Find(This);
    if (s == nullptr || VlanId > MAX_VLAN_ID || Priority > MAX_VLAN_PRIORITY) return EFI_INVALID_PARAMETER;
    // A new device's records are host allocations; running out of memory
    // must come back as a status, not cross into the caller.
    try {
      return s->port_.AddVlanDevice(VlanId, Priority);
    } catch (const std::bad_alloc&) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  static EFI_STATUS EFIAPI Find(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16* VlanId, UINT16* NumberOfVlan,
                                EFI_VLAN_FIND_DATA** Entries) {
    EnterNetworkService("EFI_VLAN_CONFIG_PROTOCOL.Find");
    VlanConfigService* s = Registry::Find(This);
    if (s == nullptr || NumberOfVlan == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
    if (VlanId != nullptr && *VlanId > MAX_VLAN_ID) return EFI_INVALID_PARAMETER;
    *NumberOfVlan = 0;
    *Entries = nullptr;

    UINTN count = 0;
    for (const auto& v : s->port_.VlanDevices())
      if (VlanId == nullptr || v->VlanId() == *VlanId) ++count;
    if (count == 0) return EFI_NOT_FOUND;

    void* buffer = nullptr;
    EFI_STATUS status =
        s->port_.BootServices().AllocatePool(EfiBootServicesData, count * sizeof(EFI_VLAN_FIND_DATA), &buffer);
    if (EFI_ERROR(status)) return status;
    auto* entries = static_cast<EFI_VLAN_FIND_DATA*>(buffer);
    UINTN i = 0;
    for (const auto& v : s->port_.VlanDevices()) {
      if (VlanId != nullptr && v->VlanId() != *VlanId) continue;
      entries[i] = {};
      entries[i].VlanId = v->VlanId();
      entries[i].Priority = v->Priority();
      ++i;
    }
    *NumberOfVlan = static_cast<UINT16>(count);  // at most 4095 ids exist
    *Entries = entries;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Remove(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId) {
    EnterNetworkService("EFI_VLAN_CONFIG_PROTOCOL.Remove");
    VlanConfigService* s = Registry::Find(This);
    if (s == nullptr || VlanId > MAX_VLAN_ID) return EFI_INVALID_PARAMETER;
    return s->port_.RemoveVlanDevice(VlanId);
  }
};

VlanConfigService::VlanConfigService(NetworkPort& port) : port_(port) {
  protocol_.Set = VlanConfigServices::Set;
  protocol_.Find = VlanConfigServices::Find;
  protocol_.Remove = VlanConfigServices::Remove;
  Registry::Add(&protocol_, this);
}

VlanConfigService::~VlanConfigService() { Registry::Remove(&protocol_); }

}  // namespace hosted
