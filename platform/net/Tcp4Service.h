// The hosted TCP4 service of one network port: EFI_TCP4_SERVICE_BINDING_PROTOCOL
// on the port's handle, handing out TCP4 children whose connections are
// non-blocking host sockets.
//
// The service is a ProgressSource: while a firmware caller waits (CheckEvent
// on a timer, WaitForEvent, Stall) the event system lets it poll every
// child's socket and move data, so a peer in another process or thread is
// served without the caller doing anything but wait. On the virtual clock a
// child with nothing to wait for on its socket (a connect that is never
// answered, data held back by a fault) makes no progress, and the clock is
// free to jump to the caller's time-out.
//
// Construct it for a port handle after the port exists, destroy it before
// the port goes. Children left when it is destroyed are destroyed with it.
// On a handle with a managed-network service (a hosted port's) the service
// runs over a managed-network child that it holds BY_DRIVER, as a firmware
// TCP/IP stack does, so taking the port down stops it like the other
// drivers on the port: its children are destroyed (the drivers holding
// them stop first) and its service binding comes off. It stays stopped
// until it is destroyed.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Platform.h"
#include "platform/core/Progress.h"
#include "platform/net/Dhcp4HostLink.h"
#include "platform/net/NetworkPortDriver.h"
#include "platform/net/Tcp4Faults.h"
#include "platform/net/Tcp4Instance.h"
#include "uefi/protocol/ServiceBinding.h"
#include "uefi/protocol/Tcp4.h"

namespace hosted {

struct Tcp4ServiceOptions {
  // The address a child uses when it is configured with UseDefaultAddress;
  // 0.0.0.0 lets the host choose.
  EFI_IPv4_ADDRESS defaultAddress{};
  EFI_IPv4_ADDRESS defaultSubnetMask{};
  // The default route of such a child (0.0.0.0: none), as the port's own
  // IPv4 configuration gives one; used only when it is on the subnet.
  EFI_IPv4_ADDRESS defaultGateway{};
  // Bind each child's socket to its configured station address. On Linux all
  // of 127.0.0.0/8 is local, so loopback ports may use 127.0.0.2 and so on;
  // a port whose addresses do not exist on the host (a tool talking to a real
  // target) turns this off and lets the host pick its own source address.
  bool bindStationAddress = true;
  UINT32 maxPacketSize = 1480;  // reported in the IPv4 mode data
  // The host link the port is attached to. Unset: the link of the port's
  // hosted DHCP4 service when it has one, otherwise none, and the sockets
  // live in the process's own namespace on any interface.
  std::optional<HostLink> link = std::nullopt;
};

class Tcp4Service : public ProgressSource {
 public:
  Tcp4Service(Platform& platform, EFI_HANDLE nicHandle, const Tcp4ServiceOptions& options = {});
  ~Tcp4Service() override;
  Tcp4Service(const Tcp4Service&) = delete;
  Tcp4Service& operator=(const Tcp4Service&) = delete;

  // The result of installing the service binding on the port's handle.
  EFI_STATUS Status() const { return status_; }
  EFI_HANDLE NicHandle() const { return nic_; }
  EFI_SERVICE_BINDING_PROTOCOL* Binding() { return &binding_; }
  const Tcp4ServiceOptions& Options() const { return options_; }
  EFI_BOOT_SERVICES* BootServices() { return platform_.BootServices(); }
  Platform& platform() { return platform_; }

  // Live: each fault applies to whatever child reaches it next.
  Tcp4Faults& Faults() { return faults_; }

  std::size_t ChildCount() const { return children_.size(); }
  std::vector<EFI_HANDLE> Children() const;
  // Null for a handle that is not a child of this service.
  Tcp4Instance* InstanceOf(EFI_HANDLE child) const;
  // Resets a child's connection as the peer's reset would; false when the
  // handle is not a child of this service.
  bool ResetConnection(EFI_HANDLE child);

  bool Progress(int maxWaitMs) override;
  // Its children move only when their sockets are ready, or (a send) at
  // once, and the poll ends as soon as a socket is ready.
  bool WaitEndsAtProgress() const override { return true; }
  bool WaitsOnDescriptors() const override { return true; }
  // The sockets of the children that wait for them; none while every
  // connection is idle or waits for a host that is not reachable.
  void AddWaitDescriptors(std::vector<pollfd>& fds) override;
  bool AwaitsOutside() const override;

  // The service-binding members' work.
  EFI_STATUS CreateChild(EFI_HANDLE* childHandle);
  EFI_STATUS DestroyChild(EFI_HANDLE childHandle);

  // The host link the children's sockets are opened on; null for none.
  const HostLink* Link() const { return link_ ? &*link_ : nullptr; }
  // Makes a child's station address usable on the link's interface, as the
  // port's IPv4 stack would configure a static address: added once, kept
  // while the port is up and taken off when it goes. An address the
  // interface has already (a DHCP lease's) is left as it is.
  EFI_STATUS UseStationAddress(const EFI_IPv4_ADDRESS& address, const EFI_IPv4_ADDRESS& mask);

  // The port's simple-network mode, or zeros when the port has none.
  void CopyNicMode(EFI_SIMPLE_NETWORK_MODE* mode) const;

  // The live instance behind a member's `This`, or null.
  static Tcp4Instance* FromProtocol(const EFI_TCP4_PROTOCOL* protocol);
  static Tcp4Service* FromBinding(const EFI_SERVICE_BINDING_PROTOCOL* binding);

 private:
  struct Child {
    std::unique_ptr<Tcp4Instance> instance;
    bool destroying = false;
  };
  Child* FindChild(EFI_HANDLE handle);
  // Removes the child's protocols; on success the child is forgotten and
  // its instance reset and freed.
  EFI_STATUS Remove(EFI_HANDLE handle);
  // A managed-network child of the handle's service, held BY_DRIVER, when
  // the handle has such a service.
  void HoldPort();
  void ReleasePort();
  EFI_STATUS StopOnPort(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE* children);
  EFI_STATUS TakeDown();

  Platform& platform_;
  EFI_HANDLE nic_;
  Tcp4ServiceOptions options_;
  std::optional<HostLink> link_;
  std::vector<std::unique_ptr<HostStationAddress>> stations_;
  EFI_SERVICE_BINDING_PROTOCOL binding_{};
  EFI_STATUS status_ = EFI_NOT_STARTED;
  Tcp4Faults faults_;
  std::vector<Child> children_;
  bool sourceAdded_ = false;
  std::unique_ptr<NetworkPortDriver> agent_;
  EFI_SERVICE_BINDING_PROTOCOL* managed_ = nullptr;
  EFI_HANDLE managedChild_ = nullptr;  // held BY_DRIVER while the service runs over the port
};

}  // namespace hosted
