// The hosted DHCP4 service of one network port:
// EFI_DHCP4_SERVICE_BINDING_PROTOCOL on the port's handle, handing out
// EFI_DHCP4_PROTOCOL children that run DHCPv4 over a UDP socket on the host
// interface the port is attached to (see Dhcp4HostLink.h).
//
// One child at a time may hold a configuration (a second Configure is
// EFI_ACCESS_DENIED), as a port has one DHCP client. While a child's
// exchange runs the service is a ProgressSource; a bound lease's address is
// put on the host interface so that TCP4 can bind to it, and it stays there
// after the lease is stopped (as a firmware IP stack keeps a learned
// address) until another lease replaces it or the service goes.
//
// Construct it for a port handle after the port exists, destroy it before
// the port goes; children left are destroyed with it.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/Platform.h"
#include "platform/core/Progress.h"
#include "platform/net/Dhcp4HostLink.h"
#include "platform/net/Dhcp4Instance.h"
#include "uefi/protocol/ServiceBinding.h"

namespace hosted {

struct NetworkMedia;

struct Dhcp4ServiceOptions {
  HostLink link;
  // Put a bound lease's address on the host interface.
  bool assignStationAddress = true;
};

class Dhcp4Service : public ProgressSource {
 public:
  // `media`, when given, is the port's cable: Start answers EFI_NO_MEDIA
  // while it is unplugged.
  Dhcp4Service(Platform& platform, EFI_HANDLE nicHandle, Dhcp4ServiceOptions options = {},
               const NetworkMedia* media = nullptr);
  ~Dhcp4Service() override;
  Dhcp4Service(const Dhcp4Service&) = delete;
  Dhcp4Service& operator=(const Dhcp4Service&) = delete;

  EFI_STATUS Status() const { return status_; }
  EFI_HANDLE NicHandle() const { return nic_; }
  EFI_SERVICE_BINDING_PROTOCOL* Binding() { return &binding_; }
  const Dhcp4ServiceOptions& Options() const { return options_; }
  Platform& platform() { return platform_; }
  HostStationAddress& Station() { return station_; }

  std::size_t ChildCount() const { return children_.size(); }
  Dhcp4Instance* InstanceOf(EFI_HANDLE child) const;

  EFI_STATUS CreateChild(EFI_HANDLE* childHandle);
  EFI_STATUS DestroyChild(EFI_HANDLE childHandle);

  bool Progress(int maxWaitMs) override;
  // The client sockets of the running exchanges; their retransmissions
  // and time-outs are armed timers, which end the idle step's wait.
  bool WaitsOnDescriptors() const override { return true; }
  void AddWaitDescriptors(std::vector<pollfd>& fds) override;
  // A server can answer only an exchange that has a host socket.
  bool AwaitsOutside() const override;

  // For the instances.
  bool MediaPresent() const;
  bool ConfiguredByOther(const Dhcp4Instance* self) const;
  void ExchangeStarted();
  void ExchangeEnded();
  // The port's hardware address and type from its simple network.
  void ReadHardware(UINT8* type, UINT8* length, UINT8 address[16], EFI_MAC_ADDRESS* mac) const;

  static Dhcp4Service* FromBinding(const EFI_SERVICE_BINDING_PROTOCOL* binding);

 private:
  Platform& platform_;
  EFI_HANDLE nic_;
  Dhcp4ServiceOptions options_;
  const NetworkMedia* media_;
  EFI_SERVICE_BINDING_PROTOCOL binding_{};
  EFI_STATUS status_ = EFI_NOT_STARTED;
  std::vector<std::unique_ptr<Dhcp4Instance>> children_;
  HostStationAddress station_;
  std::size_t running_ = 0;
};

}  // namespace hosted
