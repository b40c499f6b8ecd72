#include "platform/net/Tcp4Service.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "platform/core/Events.h"
#include "platform/net/NetworkServiceCall.h"
#include "platform/core/ShortList.h"
#include "platform/net/Dhcp4Service.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/SimpleNetwork.h"

namespace hosted {
namespace {

// Live interfaces, so a member called through a stale or foreign `This`
// answers EFI_INVALID_PARAMETER instead of reading freed memory.
std::unordered_map<const void*, Tcp4Instance*>& LiveInstances() {
  static std::unordered_map<const void*, Tcp4Instance*> map;
  return map;
}
std::unordered_map<const void*, Tcp4Service*>& LiveServices() {
  static std::unordered_map<const void*, Tcp4Service*> map;
  return map;
}

EFI_STATUS EFIAPI CreateChildMember(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  EnterNetworkService("EFI_TCP4_SERVICE_BINDING_PROTOCOL.CreateChild");
  Tcp4Service* service = Tcp4Service::FromBinding(This);
  if (service == nullptr) return EFI_INVALID_PARAMETER;
  return service->CreateChild(ChildHandle);
}

EFI_STATUS EFIAPI DestroyChildMember(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  EnterNetworkService("EFI_TCP4_SERVICE_BINDING_PROTOCOL.DestroyChild");
  Tcp4Service* service = Tcp4Service::FromBinding(This);
  if (service == nullptr) return EFI_INVALID_PARAMETER;
  return service->DestroyChild(ChildHandle);
}

}  // namespace

Tcp4Instance* Tcp4Service::FromProtocol(const EFI_TCP4_PROTOCOL* protocol) {
  auto it = LiveInstances().find(protocol);
  return it == LiveInstances().end() ? nullptr : it->second;
}

Tcp4Service* Tcp4Service::FromBinding(const EFI_SERVICE_BINDING_PROTOCOL* binding) {
  auto it = LiveServices().find(binding);
  return it == LiveServices().end() ? nullptr : it->second;
}

Tcp4Service::Tcp4Service(Platform& platform, EFI_HANDLE nicHandle, const Tcp4ServiceOptions& options)
    : platform_(platform), nic_(nicHandle), options_(options) {
  binding_.CreateChild = &CreateChildMember;
  binding_.DestroyChild = &DestroyChildMember;
  if (nic_ == nullptr) {
    status_ = EFI_INVALID_PARAMETER;
    return;
  }
  link_ = options_.link;
  VOID* dhcp = nullptr;
  if (!link_ &&
      BootServices()->HandleProtocol(nic_, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &dhcp) == EFI_SUCCESS) {
    if (Dhcp4Service* service = Dhcp4Service::FromBinding(static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(dhcp)))
      link_ = service->Options().link;
  }
  LiveServices()[&binding_] = this;
  EFI_HANDLE handle = nic_;
  status_ = BootServices()->InstallProtocolInterface(&handle, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, &binding_);
  if (status_ != EFI_SUCCESS) {
    LiveServices().erase(&binding_);
    return;
  }
  platform_.events().AddProgressSource(this);
  sourceAdded_ = true;
  HoldPort();
}

void Tcp4Service::HoldPort() {
  VOID* managed = nullptr;
  if (BootServices()->HandleProtocol(nic_, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &managed) !=
      EFI_SUCCESS)
    return;
  // A service that cannot hold the port still works; it is only left out
  // of the port's teardown.
  try {
    agent_ = std::make_unique<NetworkPortDriver>(
        *BootServices(), [this](EFI_HANDLE c, UINTN n, EFI_HANDLE* k) { return StopOnPort(c, n, k); });
  } catch (const std::bad_alloc&) {
    return;
  }
  if (agent_->Install() != EFI_SUCCESS) return;
  auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(managed);
  EFI_HANDLE child = nullptr;
  if (binding->CreateChild(binding, &child) != EFI_SUCCESS) return;
  VOID* protocol = nullptr;
  if (BootServices()->OpenProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &protocol, agent_->Handle(), nic_,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER) != EFI_SUCCESS) {
    (void)binding->DestroyChild(binding, child);
    return;
  }
  managed_ = binding;
  managedChild_ = child;
}

void Tcp4Service::ReleasePort() {
  if (managedChild_ == nullptr) return;
  EFI_HANDLE child = managedChild_;
  managedChild_ = nullptr;
  (void)BootServices()->CloseProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, agent_->Handle(), nic_);
  // Inside the managed-network layer's own teardown this finds the child
  // already on its way out.
  (void)managed_->DestroyChild(managed_, child);
}

EFI_STATUS Tcp4Service::StopOnPort(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE* children) {
  // The port, or the held child when the managed-network layer pulls it.
  if (managedChild_ == nullptr || (controller != nic_ && controller != managedChild_)) return EFI_UNSUPPORTED;
  if (childCount == 0) return TakeDown();
  for (UINTN i = 0; i < childCount; ++i) {
    if (FindChild(children[i]) == nullptr) continue;
    EFI_STATUS status = Remove(children[i]);
    if (status != EFI_SUCCESS) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Service::TakeDown() {
  // Newest first; a child that a driver will not give up stops the
  // teardown with the service still whole.
  for (std::vector<EFI_HANDLE> handles = Children(); !handles.empty(); handles.pop_back()) {
    EFI_STATUS status = Remove(handles.back());
    if (status != EFI_SUCCESS && status != EFI_UNSUPPORTED) return status;
  }
  if (status_ == EFI_SUCCESS) {
    EFI_STATUS status =
        BootServices()->UninstallProtocolInterface(nic_, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &binding_);
    if (status != EFI_SUCCESS) return status;
    status_ = EFI_NOT_STARTED;
  }
  stations_.clear();
  ReleasePort();
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Service::UseStationAddress(const EFI_IPv4_ADDRESS& address, const EFI_IPv4_ADDRESS& mask) {
  if (!link_ || link_->interface.empty()) return EFI_SUCCESS;
  for (const auto& station : stations_)
    if (std::memcmp(station->Address().Addr, address.Addr, 4) == 0) return EFI_SUCCESS;
  std::unique_ptr<HostStationAddress> station;
  try {
    station = std::make_unique<HostStationAddress>(*link_);
    stations_.reserve(stations_.size() + 1);
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = station->Set(address, mask);
  if (status != EFI_SUCCESS) return status;
  // Only an address this port put there is remembered, to come off with it.
  if (station->Added()) stations_.push_back(std::move(station));
  return EFI_SUCCESS;
}

Tcp4Service::~Tcp4Service() {
  std::vector<EFI_HANDLE> handles = Children();
  for (EFI_HANDLE h : handles) {
    if (Remove(h) == EFI_SUCCESS) continue;
    // Some driver still holds the child and would not let go. Its interface
    // stays installed, so its memory must stay valid: the instance is
    // detached from the service (every member now answers
    // EFI_INVALID_PARAMETER) and deliberately leaked.
    std::fprintf(stderr, "hosted TCP4: a child is still in use while its service goes away; it is leaked\n");
    if (Child* c = FindChild(h)) {
      LiveInstances().erase(c->instance->Protocol());
      c->instance->ResetInstance();
      (void)c->instance.release();
    }
  }
  children_.clear();
  if (sourceAdded_) platform_.events().RemoveProgressSource(this);
  if (status_ == EFI_SUCCESS &&
      BootServices()->UninstallProtocolInterface(nic_, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &binding_) !=
          EFI_SUCCESS)
    std::fprintf(stderr, "hosted TCP4: the service binding could not be removed from its port\n");
  stations_.clear();
  ReleasePort();
  agent_.reset();
  LiveServices().erase(&binding_);
}

std::vector<EFI_HANDLE> Tcp4Service::Children() const {
  std::vector<EFI_HANDLE> handles;
  for (const Child& c : children_) handles.push_back(c.instance->Handle());
  return handles;
}

Tcp4Service::Child* Tcp4Service::FindChild(EFI_HANDLE handle) {
  for (Child& c : children_)
    if (c.instance->Handle() == handle) return &c;
  return nullptr;
}

Tcp4Instance* Tcp4Service::InstanceOf(EFI_HANDLE child) const {
  for (const Child& c : children_)
    if (c.instance->Handle() == child && !c.destroying) return c.instance.get();
  return nullptr;
}

bool Tcp4Service::ResetConnection(EFI_HANDLE child) {
  Tcp4Instance* instance = InstanceOf(child);
  if (instance == nullptr) return false;
  instance->InjectReset();
  return true;
}

void Tcp4Service::CopyNicMode(EFI_SIMPLE_NETWORK_MODE* mode) const {
  *mode = {};
  VOID* interface = nullptr;
  if (platform_.BootServices()->HandleProtocol(nic_, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &interface) !=
          EFI_SUCCESS ||
      interface == nullptr)
    return;
  auto* snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL*>(interface);
  if (snp->Mode != nullptr) *mode = *snp->Mode;
}

EFI_STATUS Tcp4Service::CreateChild(EFI_HANDLE* childHandle) {
  if (childHandle == nullptr) return EFI_INVALID_PARAMETER;
  try {
    VOID* nicPath = nullptr;
    if (BootServices()->HandleProtocol(nic_, &EFI_DEVICE_PATH_PROTOCOL_GUID, &nicPath) != EFI_SUCCESS)
      nicPath = nullptr;
    auto instance = std::make_unique<Tcp4Instance>(*this, static_cast<EFI_DEVICE_PATH_PROTOCOL*>(nicPath));
    EFI_STATUS status = instance->Init();
    if (status != EFI_SUCCESS) return status;
    children_.reserve(children_.size() + 1);
    LiveInstances().reserve(LiveInstances().size() + 1);

    EFI_HANDLE handle = *childHandle;
    bool ownsPath = handle == nullptr;  // a caller's handle keeps whatever path it has
    // Registered before the install: a driver that the install connects may
    // call the child's members at once.
    LiveInstances()[instance->Protocol()] = instance.get();
    // One interface at a time: the multiple install refuses a device path
    // that some handle already has, and children with the same
    // configuration have the same path.
    status = BootServices()->InstallProtocolInterface(&handle, &EFI_TCP4_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      instance->Protocol());
    if (status == EFI_SUCCESS && ownsPath) {
      status = BootServices()->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                        EFI_NATIVE_INTERFACE, instance->DevicePath());
      if (status != EFI_SUCCESS)
        (void)BootServices()->UninstallProtocolInterface(handle, &EFI_TCP4_PROTOCOL_GUID, instance->Protocol());
    }
    if (status != EFI_SUCCESS) {
      LiveInstances().erase(instance->Protocol());
      return status;
    }
    instance->SetHandle(handle, ownsPath);
    children_.push_back(Child{std::move(instance)});
    *childHandle = handle;
    return EFI_SUCCESS;
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS Tcp4Service::DestroyChild(EFI_HANDLE childHandle) {
  if (childHandle == nullptr) return EFI_INVALID_PARAMETER;
  Child* child = FindChild(childHandle);
  if (child == nullptr) return EFI_UNSUPPORTED;
  // Removing the protocol may stop a driver that destroys this child from
  // its Stop; that inner call has nothing left to do.
  if (child->destroying) return EFI_SUCCESS;
  return Remove(childHandle);
}

EFI_STATUS Tcp4Service::Remove(EFI_HANDLE handle) {
  Child* child = FindChild(handle);
  if (child == nullptr) return EFI_UNSUPPORTED;
  child->destroying = true;
  Tcp4Instance* instance = child->instance.get();
  // The protocol first: its removal is what a driver holding the child can
  // refuse (EFI_ACCESS_DENIED), and then nothing has changed.
  EFI_STATUS status =
      BootServices()->UninstallProtocolInterface(handle, &EFI_TCP4_PROTOCOL_GUID, instance->Protocol());
  if (status == EFI_SUCCESS && instance->PathInstalled()) {
    status = BootServices()->UninstallProtocolInterface(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                        instance->DevicePath());
    if (status != EFI_SUCCESS) {
      EFI_HANDLE again = handle;
      (void)BootServices()->InstallProtocolInterface(&again, &EFI_TCP4_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                     instance->Protocol());
    }
  }
  // Drivers stopped by the uninstall may have created or destroyed other
  // children: look this one up again.
  child = FindChild(handle);
  if (child == nullptr) return status;
  if (status != EFI_SUCCESS) {
    child->destroying = false;
    return status;
  }
  std::unique_ptr<Tcp4Instance> owned = std::move(child->instance);
  children_.erase(children_.begin() + (child - children_.data()));
  LiveInstances().erase(owned->Protocol());
  owned.reset();  // pending tokens complete with EFI_ABORTED
  return EFI_SUCCESS;
}

void Tcp4Service::AddWaitDescriptors(std::vector<pollfd>& fds) {
  for (const Child& c : children_) {
    if (c.destroying) continue;
    short events = c.instance->Interest();
    if (events != 0 && c.instance->Fd() >= 0) fds.push_back(pollfd{c.instance->Fd(), events, 0});
  }
}

bool Tcp4Service::AwaitsOutside() const {
  for (const Child& c : children_)
    if (!c.destroying && c.instance->PeerCanAnswer()) return true;
  return false;
}

bool Tcp4Service::Progress(int maxWaitMs) {
  // Children with only data to send go first, without a poll: the send is
  // the test of the socket, and a transmit then costs one call to the host
  // instead of two. Each child is looked up afresh before it is served: a
  // notification run by an earlier one may have destroyed it.
  bool progressed = false;
  ShortList<EFI_HANDLE, 16> senders(children_.size());
  std::size_t count = 0;
  for (const Child& c : children_)
    if (!c.destroying && c.instance->SendsWithoutWaiting()) senders[count++] = c.instance->Handle();
  for (std::size_t i = 0; i < count; ++i)
    if (Tcp4Instance* instance = InstanceOf(senders[i])) progressed = instance->Service() || progressed;

  // Counted again: notifications may have created children since.
  ShortList<pollfd, 16> fds(children_.size());
  ShortList<EFI_HANDLE, 16> owners(children_.size());
  count = 0;
  for (const Child& c : children_) {
    if (c.destroying) continue;
    short events = c.instance->Interest();
    if (events == 0 || c.instance->Fd() < 0) continue;
    fds[count] = pollfd{c.instance->Fd(), events, 0};
    owners[count] = c.instance->Handle();
    ++count;
  }
  // Nothing is waiting on a socket, so nothing outside can move: no wait.
  if (count == 0) return progressed;
  // Progress already made is not held up by a wait for more.
  int wait = progressed || maxWaitMs < 0 ? 0 : maxWaitMs;
  if (poll(fds.data(), count, wait) <= 0) return progressed;
  for (std::size_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (Tcp4Instance* instance = InstanceOf(owners[i])) progressed = instance->Service() || progressed;
  }
  return progressed;
}

}  // namespace hosted
