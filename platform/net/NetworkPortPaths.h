// Device paths of the hosted network hardware: a PCI function below a root
// bridge, the port's MAC node below that, and VLAN nodes below the port.
// Paths are owned byte buffers that end in an end-of-entire-path node.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

#include "uefi/DevicePath.h"

namespace hosted {

using MacBytes = std::array<UINT8, 6>;

class OwnedDevicePath {
 public:
  OwnedDevicePath() = default;
  explicit OwnedDevicePath(std::vector<UINT8> bytes) : bytes_(std::move(bytes)) {}

  EFI_DEVICE_PATH_PROTOCOL* Get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes_.data()); }
  const std::vector<UINT8>& Bytes() const { return bytes_; }
  // The path with one more node inserted before its end node.
  OwnedDevicePath Append(const void* node, std::size_t size) const;

 private:
  std::vector<UINT8> bytes_;
};

// ACPI PCI root bridge (PNP0A03, UID = bus) and the PCI node of the function.
// The bus goes into the root bridge's UID so that functions with the same
// device and function numbers on different buses keep distinct paths.
OwnedDevicePath PciFunctionPath(UINT8 bus, UINT8 device, UINT8 function);
MAC_ADDR_DEVICE_PATH MacNode(const MacBytes& mac, UINT8 ifType);
VLAN_DEVICE_PATH VlanNode(UINT16 vlanId);

}  // namespace hosted
