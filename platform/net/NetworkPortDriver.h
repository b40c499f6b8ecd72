// One of the platform's own network drivers as the driver model sees it: a
// handle with an EFI_DRIVER_BINDING_PROTOCOL that is the agent of the opens
// by which the driver holds its controller (BY_DRIVER) and records its
// children (BY_CHILD_CONTROLLER). DisconnectController, and an uninstall of
// what it holds, call its Stop, which hands the work to its owner.
//
// The platform builds its ports itself, so the binding takes no controller
// from ConnectController: Supported answers EFI_UNSUPPORTED. A port that
// was disconnected stays down until it is destroyed.
#pragma once
#include <functional>

#include "platform/net/NetworkPortHandles.h"
#include "uefi/protocol/DriverBinding.h"

namespace hosted {

class NetworkPortDriver {
 public:
  // Stop with the binding's arguments: children to destroy, or, with none,
  // the controller itself to let go of.
  using StopFunction = std::function<EFI_STATUS(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE* children)>;

  NetworkPortDriver(EFI_BOOT_SERVICES& bs, StopFunction stop);
  ~NetworkPortDriver();
  NetworkPortDriver(const NetworkPortDriver&) = delete;
  NetworkPortDriver& operator=(const NetworkPortDriver&) = delete;

  // Installs the binding on a new handle.
  EFI_STATUS Install();
  EFI_STATUS Uninstall() { return handle_.UninstallAll(); }
  EFI_HANDLE Handle() const { return handle_.Handle(); }

 private:
  friend struct NetworkPortDriverServices;

  EFI_DRIVER_BINDING_PROTOCOL binding_{};
  StopFunction stop_;
  HandleProtocols handle_;
};

}  // namespace hosted
