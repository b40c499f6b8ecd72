#include "platform/net/ManagedNetwork.h"

#include <algorithm>
#include <new>

#include "platform/net/NetworkPortRegistry.h"
#include "platform/net/NetworkServiceCall.h"

namespace hosted {

// The address of protocol is both the registry key and the interface installed on the handle, so a
// Child must not move while it lives. The list holds unique_ptrs for that reason: growing it moves
// the pointers, not the children.
struct ManagedNetworkService::Child {
  EFI_MANAGED_NETWORK_PROTOCOL protocol{};
  ManagedNetworkService* service = nullptr;
  EFI_HANDLE handle = nullptr;
  bool configured = false;
  bool destroying = false;  // DestroyChild can come back through a driver's Stop
  EFI_MANAGED_NETWORK_CONFIG_DATA config{};
};

namespace {
using ServiceRegistry = InterfaceRegistry<ManagedNetworkService>;
}

struct ManagedNetworkServices {
  using Child = ManagedNetworkService::Child;
  using ChildRegistry = InterfaceRegistry<Child>;

  // Records of destroyed children, kept poisoned for the life of the
  // process (about a hundred bytes per child ever created): a driver that
  // still calls through one reads a valid member table and stops the test.
  static void Retire(std::unique_ptr<Child> child) {
    static std::vector<std::unique_ptr<Child>> retired;
    ChildRegistry::Remove(&child->protocol);
    child->service = nullptr;
    PoisonInterface(&child->protocol, "a managed-network child");
    retired.push_back(std::move(child));
  }

  static Child* Enter(const EFI_MANAGED_NETWORK_PROTOCOL* This, const char* member) {
    EnterNetworkService(member);
    return ChildRegistry::Find(This);
  }
  // No frames flow, so nothing that would move one is offered.
  static EFI_STATUS Unsupported(const EFI_MANAGED_NETWORK_PROTOCOL* This, const char* member) {
    return Enter(This, member) == nullptr ? NotALiveInterface(This, member) : EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
    EnterNetworkService("EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL.CreateChild");
    ManagedNetworkService* service = ServiceRegistry::Find(This);
    if (service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    return service->CreateChild(ChildHandle);
  }

  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
    EnterNetworkService("EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL.DestroyChild");
    ManagedNetworkService* service = ServiceRegistry::Find(This);
    if (service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    void* iface = nullptr;
    if (EFI_ERROR(service->bs_.HandleProtocol(ChildHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &iface)))
      return EFI_UNSUPPORTED;
    Child* child = ChildRegistry::Find(iface);
    if (child == nullptr) return EFI_UNSUPPORTED;
    if (child->service != service) return EFI_INVALID_PARAMETER;  // another service's child
    return service->DestroyChild(*child);
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                       EFI_SIMPLE_NETWORK_MODE* SnpModeData) {
    Child* child = Enter(This, "EFI_MANAGED_NETWORK_PROTOCOL.GetModeData");
    if (child == nullptr) return NotALiveInterface(This, "EFI_MANAGED_NETWORK_PROTOCOL.GetModeData");
    if (MnpConfigData != nullptr) *MnpConfigData = child->config;
    if (SnpModeData != nullptr) {
      // A managed-network service keeps polling its device's link, so the
      // mode it hands out carries the cable's present state.
      child->service->snp_.RefreshMediaPresent();
      *SnpModeData = child->service->snp_.Mode();
    }
    // The mode is filled either way; an unconfigured child says so.
    return child->configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  }

  static EFI_STATUS EFIAPI Configure(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData) {
    Child* child = Enter(This, "EFI_MANAGED_NETWORK_PROTOCOL.Configure");
    if (child == nullptr) return NotALiveInterface(This, "EFI_MANAGED_NETWORK_PROTOCOL.Configure");
    if (MnpConfigData == nullptr) {
      child->config = {};
      child->configured = false;
    } else {
      child->config = *MnpConfigData;
      child->configured = true;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI McastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN, EFI_IP_ADDRESS*, EFI_MAC_ADDRESS*) {
    return Unsupported(This, "EFI_MANAGED_NETWORK_PROTOCOL.McastIpToMac");
  }
  static EFI_STATUS EFIAPI Groups(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN, EFI_MAC_ADDRESS*) {
    return Unsupported(This, "EFI_MANAGED_NETWORK_PROTOCOL.Groups");
  }
  static EFI_STATUS EFIAPI Transmit(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN*) {
    return Unsupported(This, "EFI_MANAGED_NETWORK_PROTOCOL.Transmit");
  }
  static EFI_STATUS EFIAPI Receive(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN*) {
    return Unsupported(This, "EFI_MANAGED_NETWORK_PROTOCOL.Receive");
  }
  static EFI_STATUS EFIAPI Cancel(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN*) {
    return Unsupported(This, "EFI_MANAGED_NETWORK_PROTOCOL.Cancel");
  }
  static EFI_STATUS EFIAPI Poll(EFI_MANAGED_NETWORK_PROTOCOL* This) {
    return Unsupported(This, "EFI_MANAGED_NETWORK_PROTOCOL.Poll");
  }
};

// Keeps references to bs and snp, so both must outlive the service. The address of binding_ is its
// registry key; a copy of the structure would not be found.
ManagedNetworkService::ManagedNetworkService(EFI_BOOT_SERVICES& bs, EFI_HANDLE agent, EFI_HANDLE snpHandle,
                                             SimpleNetworkDevice& snp)
    : bs_(bs), agent_(agent), snpHandle_(snpHandle), snp_(snp) {
  binding_.CreateChild = ManagedNetworkServices::CreateChild;
  binding_.DestroyChild = ManagedNetworkServices::DestroyChild;
  ServiceRegistry::Add(&binding_, this);
}

ManagedNetworkService::~ManagedNetworkService() {
  (void)DestroyAllChildren();
  // A child that could not be removed keeps no route back to this service;
  // its interface stays installed, so its memory stays, poisoned.
  for (auto& child : children_) ManagedNetworkServices::Retire(std::move(child));
  ServiceRegistry::Remove(&binding_);
}

EFI_STATUS ManagedNetworkService::DestroyAllChildren() {
  EFI_STATUS first = EFI_SUCCESS;
  // Newest first, and by position, since a failed child stays in the list.
  // Removing one child can stop a driver that destroys others of this
  // service, so the list may be shorter than the position on return.
  for (std::size_t i = children_.size(); i-- > 0;) {
    // With two children, removing the one at 1 may take the one at 0 along. The list is then
    // empty, and position 0 is skipped instead of read.
    if (i >= children_.size()) continue;
    EFI_STATUS status = DestroyChild(*children_[i]);
    // A failure does not end the walk; the remaining children still get their turn.
    if (EFI_ERROR(status) && !EFI_ERROR(first)) first = status;
  }
  return first;
}

bool ManagedNetworkService::IsChild(EFI_HANDLE handle) const {
  return std::any_of(children_.begin(), children_.end(), [&](const auto& c) { return c->handle == handle; });
}

EFI_STATUS ManagedNetworkService::DestroyChildOn(EFI_HANDLE handle) {
  // Returning from inside the loop matters: DestroyChild may erase from children_, which
  // invalidates the iteration.
  for (auto& c : children_)
    if (c->handle == handle) return DestroyChild(*c);
  return EFI_NOT_FOUND;
}

EFI_STATUS ManagedNetworkService::CreateChild(EFI_HANDLE* childHandle) {
  // Every allocation happens before the first firmware call, so nothing
  // installed has to be undone for want of memory.
  std::unique_ptr<Child> child(new (std::nothrow) Child);
  if (!child) return EFI_OUT_OF_RESOURCES;
  try {
    // Makes the room now, so that the push_back at the end need not allocate once the protocol is
    // installed.
    children_.reserve(children_.size() + 1);
    ManagedNetworkServices::ChildRegistry::Add(&child->protocol, child.get());
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
  child->service = this;
  child->protocol.GetModeData = ManagedNetworkServices::GetModeData;
  child->protocol.Configure = ManagedNetworkServices::Configure;
  child->protocol.McastIpToMac = ManagedNetworkServices::McastIpToMac;
  child->protocol.Groups = ManagedNetworkServices::Groups;
  child->protocol.Transmit = ManagedNetworkServices::Transmit;
  child->protocol.Receive = ManagedNetworkServices::Receive;
  child->protocol.Cancel = ManagedNetworkServices::Cancel;
  child->protocol.Poll = ManagedNetworkServices::Poll;

  // A null handle asks the firmware for a new one, any other gets the protocol added to it. The
  // local copy leaves the caller's variable untouched on failure.
  EFI_HANDLE handle = *childHandle;
  EFI_STATUS status = bs_.InstallProtocolInterface(&handle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                   &child->protocol);
  if (EFI_ERROR(status)) {
    ManagedNetworkServices::ChildRegistry::Remove(&child->protocol);
    return status;
  }
  void* snp = nullptr;
  // Records the new handle as a child controller of the simple network. If that fails, the
  // installed protocol and the registry entry are both undone.
  status = bs_.OpenProtocol(snpHandle_, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp, agent_, handle,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    (void)bs_.UninstallProtocolInterface(handle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &child->protocol);
    ManagedNetworkServices::ChildRegistry::Remove(&child->protocol);
    return status;
  }
  child->handle = handle;
  *childHandle = handle;
  children_.push_back(std::move(child));
  return EFI_SUCCESS;
}

EFI_STATUS ManagedNetworkService::DestroyChild(Child& child) {
  if (child.destroying) return EFI_SUCCESS;
  child.destroying = true;
  // The relation goes first: once the last protocol leaves the child handle
  // the handle itself is gone and can no longer be named in a close.
  (void)bs_.CloseProtocol(snpHandle_, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, agent_, child.handle);
  EFI_STATUS status = bs_.UninstallProtocolInterface(child.handle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &child.protocol);
  if (EFI_ERROR(status)) {
    // A consumer still holds the child: keep it whole, relation included.
    void* snp = nullptr;
    (void)bs_.OpenProtocol(snpHandle_, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp, agent_, child.handle,
                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    child.destroying = false;
    return status;
  }
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == &child; });
  ManagedNetworkServices::Retire(std::move(*it));
  children_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace hosted
