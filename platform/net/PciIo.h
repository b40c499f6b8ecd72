// A hosted EFI_PCI_IO_PROTOCOL for a network function: it knows only where
// it sits (segment 0, bus, device, function). There is no configuration
// space, BAR or DMA behind it, so every other member answers
// EFI_UNSUPPORTED.
#pragma once
#include "uefi/protocol/PciIo.h"

namespace hosted {

class PciFunction {
 public:
  PciFunction(UINT8 bus, UINT8 device, UINT8 function);
  ~PciFunction();
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  EFI_PCI_IO_PROTOCOL* Protocol() { return &protocol_; }

 private:
  friend struct PciIoServices;

  EFI_PCI_IO_PROTOCOL protocol_{};
  UINT8 bus_;
  UINT8 device_;
  UINT8 function_;
};

}  // namespace hosted
