// A hosted EFI_SIMPLE_NETWORK_PROTOCOL instance: the Mode record and the
// stopped / started / initialised state machine with the answers a firmware
// network driver gives. No frames pass through it; Transmit and Receive say
// so.
#pragma once
#include "platform/net/NetworkPortPaths.h"
#include "uefi/protocol/SimpleNetwork.h"

namespace hosted {

// The cable, shared by a port and every device stacked on it; tests plug
// and unplug it, and each instance's MediaPresent follows on its next
// GetStatus (or Initialize).
struct NetworkMedia {
  bool present = true;
};

struct SimpleNetworkOptions {
  MacBytes macAddress{};
  UINT8 ifType = 1;  // Ethernet
  bool macAddressChangeable = false;
  bool mediaPresentSupported = true;
};

class SimpleNetworkDevice {
 public:
  SimpleNetworkDevice(const SimpleNetworkOptions& options, const NetworkMedia& media);
  ~SimpleNetworkDevice();
  SimpleNetworkDevice(const SimpleNetworkDevice&) = delete;
  SimpleNetworkDevice& operator=(const SimpleNetworkDevice&) = delete;

  EFI_SIMPLE_NETWORK_PROTOCOL* Protocol() { return &protocol_; }
  const EFI_SIMPLE_NETWORK_MODE& Mode() const { return mode_; }
  // Copies the cable's state into the Mode record, as a device does when
  // it reads its link status.
  void RefreshMediaPresent();

  // The live instance behind an interface pointer; null for anything else.
  static SimpleNetworkDevice* FromProtocol(const EFI_SIMPLE_NETWORK_PROTOCOL* This);

 private:
  friend struct SimpleNetworkServices;

  EFI_SIMPLE_NETWORK_PROTOCOL protocol_{};
  EFI_SIMPLE_NETWORK_MODE mode_{};
  const NetworkMedia& media_;
};

}  // namespace hosted
