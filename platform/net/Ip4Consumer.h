// A hosted stand-in for the firmware's IPv4 driver on one port, as far as
// the port's EFI_IP4_CONFIG_PROTOCOL sees it: it starts the interface with
// a DoneEvent and a ReconfigEvent of its own, reads GetData when DoneEvent
// fires, and restarts the interface whenever ReconfigEvent fires (through
// the deferred-call queue when there is one, as the firmware's driver
// does). A configured address is made usable for the port's TCP4 the same
// way a DHCP lease is: put on the port's host interface (HostStationAddress;
// the port's DHCP4 service's own when it has one, so the two never leave
// two addresses behind).
//
// Construct it after the configuration driver has started on the port and
// destroy it before the driver goes: the destructor stops the interface.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/net/Dhcp4HostLink.h"
#include "uefi/protocol/DeferredCall.h"
#include "uefi/protocol/Ip4Config.h"

namespace hosted {

class NetworkPort;

struct Ip4ConsumerOptions {
  // The host interface a configured address goes on when the port has no
  // DHCP4 service of its own; empty: nowhere.
  HostLink link;
  bool assignStationAddress = true;
};

// What the last GetData said.
struct Ip4Configuration {
  EFI_STATUS status = EFI_NOT_READY;  // EFI_SUCCESS once configured
  EFI_IPv4_ADDRESS station{};
  EFI_IPv4_ADDRESS mask{};
  EFI_IPv4_ADDRESS gateway{};  // of the default route, 0.0.0.0 when none
  std::vector<EFI_IP4_ROUTE_TABLE> routes;
  // EFI_SUCCESS, or why the address could not be put on the host interface
  // (EFI_NOT_FOUND: the port has no host interface).
  EFI_STATUS stationStatus = EFI_NOT_STARTED;
};

class Ip4Consumer {
 public:
  Ip4Consumer(Platform& platform, NetworkPort& port, Ip4ConsumerOptions options = {});
  ~Ip4Consumer();
  Ip4Consumer(const Ip4Consumer&) = delete;
  Ip4Consumer& operator=(const Ip4Consumer&) = delete;

  // Finds the interface on the port and starts it: the interface's status
  // (EFI_UNSUPPORTED when the port has no EFI_IP4_CONFIG_PROTOCOL).
  EFI_STATUS Start();
  // Waits on the platform's clock until DoneEvent has been read, at most
  // `ticks` (100 ns units) of platform time; false on time-out or when
  // nothing can happen any more.
  bool WaitDone(UINT64 ticks);

  bool Done() const { return done_; }
  const Ip4Configuration& Configuration() const { return config_; }
  int DoneSignals() const { return doneSignals_; }
  int ReconfigSignals() const { return reconfigSignals_; }
  int Restarts() const { return restarts_; }
  // The status of the Start that each restart made.
  EFI_STATUS LastStartStatus() const { return lastStart_; }
  EFI_IP4_CONFIG_PROTOCOL* Interface() const { return interface_; }

 private:
  static VOID EFIAPI OnDone(EFI_EVENT event, VOID* context);
  static VOID EFIAPI OnReconfig(EFI_EVENT event, VOID* context);
  static VOID EFIAPI Restart(VOID* context);
  void ReadData();

  Platform& platform_;
  NetworkPort& port_;
  Ip4ConsumerOptions options_;
  std::unique_ptr<HostStationAddress> ownStation_;
  HostStationAddress* station_ = nullptr;
  EFI_IP4_CONFIG_PROTOCOL* interface_ = nullptr;
  EFI_EVENT doneEvent_ = nullptr;
  EFI_EVENT reconfigEvent_ = nullptr;
  DEFERRED_CALL_PROTOCOL* queue_ = nullptr;
  bool started_ = false;
  bool done_ = false;
  int doneSignals_ = 0;
  int reconfigSignals_ = 0;
  int restarts_ = 0;
  EFI_STATUS lastStart_ = EFI_NOT_STARTED;
  Ip4Configuration config_;
};

}  // namespace hosted
