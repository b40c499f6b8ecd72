/*
 * Publishes a service binding on a port's handle and answers CreateChild with a Dhcp4Instance
 * whose protocol is installed on a child handle. Calls come in through plain function pointers,
 * are mapped back to their service by a table keyed on the binding's address, and then run as
 * member functions. Instances report when an exchange starts and ends; the count of running ones
 * decides whether the service is registered with the event system, and Progress polls their
 * sockets and steps them. Uninstalls and callbacks can run driver code that changes the child
 * list, so children are looked up again by handle afterwards.
 */
#include "platform/net/Dhcp4Service.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "platform/core/Events.h"
#include "platform/net/NetworkServiceCall.h"
#include "platform/net/SimpleNetwork.h"
#include "uefi/protocol/SimpleNetwork.h"

namespace hosted {
namespace {

// The key is the address of a service's own binding_, so an unknown or stale pointer is only
// compared, not dereferenced. It gives nullptr in FromBinding, and the members answer
// EFI_INVALID_PARAMETER.
std::unordered_map<const void*, Dhcp4Service*>& LiveServices() {
  static std::unordered_map<const void*, Dhcp4Service*> map;
  return map;
}

EFI_STATUS EFIAPI CreateChildMember(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  EnterNetworkService("EFI_DHCP4_SERVICE_BINDING_PROTOCOL.CreateChild");
  Dhcp4Service* service = Dhcp4Service::FromBinding(This);
  if (service == nullptr) return EFI_INVALID_PARAMETER;
  return service->CreateChild(ChildHandle);
}

EFI_STATUS EFIAPI DestroyChildMember(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  EnterNetworkService("EFI_DHCP4_SERVICE_BINDING_PROTOCOL.DestroyChild");
  Dhcp4Service* service = Dhcp4Service::FromBinding(This);
  if (service == nullptr) return EFI_INVALID_PARAMETER;
  return service->DestroyChild(ChildHandle);
}

}  // namespace

Dhcp4Service* Dhcp4Service::FromBinding(const EFI_SERVICE_BINDING_PROTOCOL* binding) {
  auto it = LiveServices().find(binding);
  return it == LiveServices().end() ? nullptr : it->second;
}

Dhcp4Service::Dhcp4Service(Platform& platform, EFI_HANDLE nicHandle, Dhcp4ServiceOptions options,
                           const NetworkMedia* media)
    : platform_(platform), nic_(nicHandle), options_(std::move(options)), media_(media), station_(options_.link) {
  binding_.CreateChild = &CreateChildMember;
  binding_.DestroyChild = &DestroyChildMember;
  // InstallProtocolInterface takes a null handle as a request for a new one, which would put the
  // binding on a handle that is no port.
  if (nic_ == nullptr) {
    status_ = EFI_INVALID_PARAMETER;
    return;
  }
  // Entered before the install, so that a driver notified of the new protocol can call the binding
  // at once.
  LiveServices()[&binding_] = this;
  EFI_HANDLE handle = nic_;
  status_ = platform_.BootServices()->InstallProtocolInterface(&handle, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                                               EFI_NATIVE_INTERFACE, &binding_);
  if (status_ != EFI_SUCCESS) LiveServices().erase(&binding_);
}

Dhcp4Service::~Dhcp4Service() {
  while (!children_.empty()) {
    EFI_HANDLE h = children_.back()->Handle();
    if (DestroyChild(h) == EFI_SUCCESS) continue;
    // A driver still holds the child: its interface stays installed, so the
    // instance's cell must stay valid. The instance is torn down (its cell
    // then answers EFI_INVALID_PARAMETER) but the handle is left.
    std::fprintf(stderr, "hosted DHCP4: a child is still in use while its service goes away\n");
    children_.pop_back();
  }
  // Still counted exchanges mean the event system holds this pointer, which must not outlive the
  // object.
  if (running_ != 0) platform_.events().RemoveProgressSource(this);
  if (status_ == EFI_SUCCESS &&
      platform_.BootServices()->UninstallProtocolInterface(nic_, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                                           &binding_) != EFI_SUCCESS)
    std::fprintf(stderr, "hosted DHCP4: the service binding could not be removed from its port\n");
  // Erased after the uninstall, so that a driver stopped by it can still reach the service through
  // the binding.
  LiveServices().erase(&binding_);
}

Dhcp4Instance* Dhcp4Service::InstanceOf(EFI_HANDLE child) const {
  for (const auto& c : children_)
    if (c->Handle() == child) return c.get();
  return nullptr;
}

EFI_STATUS Dhcp4Service::CreateChild(EFI_HANDLE* childHandle) {
  if (childHandle == nullptr) return EFI_INVALID_PARAMETER;
  try {
    auto instance = std::make_unique<Dhcp4Instance>(*this);
    EFI_STATUS status = instance->Init();
    if (status != EFI_SUCCESS) return status;
    // Room is made before the install: a failed allocation after it would free the instance while
    // its interface stays installed.
    children_.reserve(children_.size() + 1);
    // A null handle asks for a new one, any other gets the protocol added. Working on a copy
    // leaves the caller's handle unchanged on failure.
    EFI_HANDLE handle = *childHandle;
    status = platform_.BootServices()->InstallProtocolInterface(&handle, &EFI_DHCP4_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, instance->Protocol());
    if (status != EFI_SUCCESS) return status;
    instance->SetHandle(handle);
    children_.push_back(std::move(instance));
    *childHandle = handle;
    return EFI_SUCCESS;
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS Dhcp4Service::DestroyChild(EFI_HANDLE childHandle) {
  if (childHandle == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if ((*it)->Handle() != childHandle) continue;
    // The exchange calling out to the driver is still on the stack.
    if ((*it)->InCallback()) return EFI_ACCESS_DENIED;
    // The uninstall comes first, while the instance is alive for drivers that let go of it. If it
    // is refused, the child stays in the list as it was.
    EFI_STATUS status = platform_.BootServices()->UninstallProtocolInterface(childHandle, &EFI_DHCP4_PROTOCOL_GUID,
                                                                             (*it)->Protocol());
    if (status != EFI_SUCCESS) return status;
    // Looked up again: a driver stopped by the uninstall may have changed
    // the list.
    for (auto again = children_.begin(); again != children_.end(); ++again) {
      if ((*again)->Handle() != childHandle) continue;
      // Taken out of the list before it is destroyed, so that anything its destructor calls back
      // into no longer finds it.
      std::unique_ptr<Dhcp4Instance> owned = std::move(*again);
      children_.erase(again);
      owned.reset();
      break;
    }
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

void Dhcp4Service::AddWaitDescriptors(std::vector<pollfd>& fds) {
  for (const auto& c : children_)
    if (c->Running() && c->Fd() >= 0) fds.push_back(pollfd{c->Fd(), POLLIN, 0});
}

bool Dhcp4Service::AwaitsOutside() const {
  for (const auto& c : children_)
    if (c->Running() && c->Fd() >= 0) return true;
  return false;
}

bool Dhcp4Service::Progress(int maxWaitMs) {
  std::vector<pollfd> fds;
  std::vector<EFI_HANDLE> owners;
  for (const auto& c : children_) {
    if (!c->Running()) continue;
    // Children without a socket are kept too: they add no descriptor but still need their Step.
    owners.push_back(c->Handle());
    if (c->Fd() >= 0) fds.push_back(pollfd{c->Fd(), POLLIN, 0});
  }
  if (owners.empty()) return false;
  // A negative wait becomes 0, as poll would otherwise wait without limit. The result is not
  // needed, since the running children are stepped whichever socket is ready.
  if (!fds.empty()) (void)poll(fds.data(), fds.size(), maxWaitMs < 0 ? 0 : maxWaitMs);
  // Step stands left of the || below, so progress by one child does not keep the next from being
  // stepped.
  bool progressed = false;
  // Each looked up afresh: a callback run by an earlier one may have
  // destroyed or stopped it.
  for (EFI_HANDLE h : owners)
    if (Dhcp4Instance* i = InstanceOf(h)) progressed = i->Step() || progressed;
  return progressed;
}

bool Dhcp4Service::MediaPresent() const { return media_ == nullptr || media_->present; }

bool Dhcp4Service::ConfiguredByOther(const Dhcp4Instance* self) const {
  for (const auto& c : children_)
    if (c.get() != self && c->Configured()) return true;
  return false;
}

// Only the change from 0 to 1 registers and only the change back to 0 removes, so two overlapping
// exchanges share one registration.
void Dhcp4Service::ExchangeStarted() {
  if (running_++ == 0) platform_.events().AddProgressSource(this);
}

void Dhcp4Service::ExchangeEnded() {
  // The check for zero keeps a surplus call from wrapping the unsigned count.
  if (running_ != 0 && --running_ == 0) platform_.events().RemoveProgressSource(this);
}

void Dhcp4Service::ReadHardware(UINT8* type, UINT8* length, UINT8 address[16], EFI_MAC_ADDRESS* mac) const {
  *type = 1;
  *length = 6;
  // These defaults are the answer when the port has no usable simple network.
  std::memset(address, 0, 16);
  if (mac != nullptr) *mac = {};
  VOID* iface = nullptr;
  if (platform_.BootServices()->HandleProtocol(nic_, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &iface) != EFI_SUCCESS ||
      iface == nullptr)
    return;
  auto* snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL*>(iface);
  if (snp->Mode == nullptr) return;
  // The mode's size is capped to the 16 bytes of the output: 32 gives 16, while 6 copies 6 and
  // leaves ten zero bytes. The caller's mac, when wanted, gets the whole structure.
  UINT32 size = snp->Mode->HwAddressSize;
  *length = static_cast<UINT8>(size > 16 ? 16 : size);
  *type = snp->Mode->IfType;
  std::memcpy(address, snp->Mode->CurrentAddress.Addr, *length);
  if (mac != nullptr) *mac = snp->Mode->CurrentAddress;
}

}  // namespace hosted
