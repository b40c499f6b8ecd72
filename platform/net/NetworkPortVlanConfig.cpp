/*
 * Serves the VLAN protocol of a port by changing its VLAN devices and its stored record together.
 * The static entry points turn `This` back into its service through the registry, check the
 * arguments and then call the service's private methods. Set changes the device before the record
 * and Remove the record before the device, so each undoes its first step in its own way when the
 * second returns an error. Restore goes from the record to the devices and writes nothing back.
 */
#include "platform/net/NetworkPortVlanConfig.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/net/NetworkPort.h"
#include "platform/net/NetworkPortRegistry.h"
#include "platform/net/NetworkServiceCall.h"
#include "platform/net/VlanConfigVariable.h"

namespace hosted {
namespace {
using Registry = InterfaceRegistry<VlanConfigService>;
}

// The protocol table holds plain function pointers, so these are static; friendship with the
// service gives them its port and private methods.
struct VlanConfigServices {
  static EFI_STATUS EFIAPI Set(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 VlanId, UINT8 Priority) {
    EnterNetworkService("EFI_VLAN_CONFIG_PROTOCOL.Set");
    VlanConfigService* s = Registry::Find(This);
    if (s == nullptr || VlanId > MAX_VLAN_ID || Priority > MAX_VLAN_PRIORITY) return EFI_INVALID_PARAMETER;
    // A new device's records are host allocations; running out of memory
    // must come back as a status, not cross into the caller.
    try {
      return s->Set(VlanId, Priority);
    } catch (const std::bad_alloc&) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  static EFI_STATUS EFIAPI Find(EFI_VLAN_CONFIG_PROTOCOL* This, UINT16* VlanId, UINT16* NumberOfVlan,
                                EFI_VLAN_FIND_DATA** Entries) {
    EnterNetworkService("EFI_VLAN_CONFIG_PROTOCOL.Find");
    VlanConfigService* s = Registry::Find(This);
    if (s == nullptr || NumberOfVlan == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
    // A null VlanId asks for every VLAN, so only a given id is range-checked.
    if (VlanId != nullptr && *VlanId > MAX_VLAN_ID) return EFI_INVALID_PARAMETER;
    *NumberOfVlan = 0;
    *Entries = nullptr;

    UINTN count = 0;
    // This count sizes the buffer, so the filling loop below must skip the same devices or it
    // would write past the end. With VLANs 30 and 31, a null VlanId counts 2 and an id of 31
    // counts 1.
    for (const auto& v : s->port_.VlanDevices())
      if (VlanId == nullptr || v->VlanId() == *VlanId) ++count;
    if (count == 0) return EFI_NOT_FOUND;

    void* buffer = nullptr;
    // The array comes from boot-services pool, because the caller receives it and frees it with
    // FreePool.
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
    // Removing allocates as well: Store builds a new list of the VLANs that remain.
    try {
      return s->Remove(VlanId);
    } catch (const std::bad_alloc&) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
};

VlanConfigService::VlanConfigService(NetworkPort& port) : port_(port) {
  protocol_.Set = VlanConfigServices::Set;
  protocol_.Find = VlanConfigServices::Find;
  protocol_.Remove = VlanConfigServices::Remove;
  // The registry key is the address of the member table inside this object, so the service must
  // stay where it was built until the destructor removes the entry.
  Registry::Add(&protocol_, this);
}

VlanConfigService::~VlanConfigService() { Registry::Remove(&protocol_); }

EFI_STATUS VlanConfigService::Set(UINT16 vlanId, UINT8 priority) {
  VlanDevice* existing = port_.FindVlanDevice(vlanId);
  // Read before the add, which may change the priority of an existing device. If VLAN 30 goes from
  // priority 2 to 5 and the record cannot be written, 2 is put back; a VLAN 30 that was new is
  // removed instead.
  const UINT8 oldPriority = existing != nullptr ? existing->Priority() : 0;
  EFI_STATUS status = port_.AddVlanDevice(vlanId, priority);
  if (EFI_ERROR(status)) return status;
  status = Store();
  if (EFI_ERROR(status)) {
    if (existing != nullptr) {
      existing->SetPriority(oldPriority);
    } else {
      (void)port_.RemoveVlanDevice(vlanId);
    }
  }
  return status;
}

EFI_STATUS VlanConfigService::Remove(UINT16 vlanId) {
  if (port_.FindVlanDevice(vlanId) == nullptr) return EFI_NOT_FOUND;
  // The record first: a device whose drivers will not let go stays, and
  // then the record lists it again.
  EFI_STATUS status = Store(vlanId);
  if (EFI_ERROR(status)) return status;
  status = port_.RemoveVlanDevice(vlanId);
  // Rewrites the full list, now that the device is known to stay. The caller gets the removal's
  // error, not the result of this write.
  if (EFI_ERROR(status)) (void)Store();
  return status;
}

// Rewrites the whole list each time: with VLANs 30 and 31, Store(30) records only 31.
EFI_STATUS VlanConfigService::Store(UINT32 except) {
  std::vector<StoredVlan> vlans;
  for (const auto& v : port_.VlanDevices())
    if (v->VlanId() != except) vlans.push_back({v->VlanId(), v->Priority()});
  return WriteStoredVlans(*port_.platform().RuntimeServices(), port_.Options().macAddress, vlans);
}

void VlanConfigService::Restore() {
  const MacBytes& mac = port_.Options().macAddress;
  std::vector<StoredVlan> vlans;
  EFI_STATUS status = ReadStoredVlans(*port_.platform().RuntimeServices(), mac, vlans);
  std::string port;
  for (char16_t c : VlanVariableName(mac)) port += char(c);
  if (status == EFI_COMPROMISED_DATA) {
    std::fprintf(stderr, "hosted VLAN configuration: the stored VLANs of port %s do not read back; none made\n",
                 port.c_str());
  }
  for (const StoredVlan& v : vlans) {
    try {
      // Adds to the port directly, not through Set, which would rewrite the record from the
      // devices made so far: after the first of two VLANs it would list only that one. A failure
      // is caught per VLAN, so the rest are still tried.
      status = port_.AddVlanDevice(v.id, v.priority);
    } catch (const std::bad_alloc&) {
      status = EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(status)) {
      std::fprintf(stderr, "hosted VLAN configuration: VLAN %u of port %s could not be made again (0x%llx)\n",
                   unsigned(v.id), port.c_str(), static_cast<unsigned long long>(status));
    }
  }
}

}  // namespace hosted
