// The device path of a TCP4 child: the NIC's path with an IPv4 node inserted
// before its end node. The node describes the child's connection and is
// rewritten in place as the child is configured and connected, so the
// interface installed on the child handle stays the same buffer throughout.
#pragma once
#include <cstddef>
#include <vector>

#include "uefi/DevicePath.h"

namespace hosted {

class Tcp4DevicePath {
 public:
  // nicPath may be null (a NIC without a path): the child's path is then the
  // IPv4 node and the end node alone.
  explicit Tcp4DevicePath(const EFI_DEVICE_PATH_PROTOCOL* nicPath);

  EFI_DEVICE_PATH_PROTOCOL* Get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes_.data()); }
  std::size_t Size() const { return bytes_.size(); }

  struct Fields {
    EFI_IPv4_ADDRESS localAddress{};
    EFI_IPv4_ADDRESS remoteAddress{};
    UINT16 localPort = 0;
    UINT16 remotePort = 0;
    bool staticAddress = false;
    EFI_IPv4_ADDRESS gateway{};
    EFI_IPv4_ADDRESS subnetMask{};
  };
  void Set(const Fields& fields);

 private:
  std::vector<UINT8> bytes_;
  std::size_t nodeOffset_ = 0;
};

}  // namespace hosted
