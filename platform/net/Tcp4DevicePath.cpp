/*
 * Assembles a UEFI device path as raw bytes: the nodes of the given path up to its end, one IPv4
 * node, and a new end node. The constructor sizes the buffer once and writes the node headers; Set
 * then fills only the IPv4 node's body, found through nodeOffset_.
 */
#include "platform/net/Tcp4DevicePath.h"

#include <cstring>

namespace hosted {
namespace {

constexpr UINT16 kTcpProtocolNumber = 6;
// A path longer than this is taken as unterminated rather than walked on.
constexpr std::size_t kLongestNicPath = 4096;

// The length is stored as two bytes, low byte first, so it is put together bytewise: {0x0C, 0x01}
// gives 0x010C, or 268.
std::size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<std::size_t>(node->Length[0]) | (static_cast<std::size_t>(node->Length[1]) << 8);
}

void PutLe16(UINT8* at, UINT16 value) {
  at[0] = static_cast<UINT8>(value & 0xFF);
  at[1] = static_cast<UINT8>(value >> 8);
}

// Bytes of the path before its end-of-entire-path node; a malformed node
// (shorter than its header) or a runaway path ends the copy there.
std::size_t PrefixLength(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return 0;
  const UINT8* start = reinterpret_cast<const UINT8*>(path);
  std::size_t offset = 0;
  while (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= kLongestNicPath) {
    auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(start + offset);
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    std::size_t length = NodeLength(node);
    // A length below the header size includes 0, which would keep the walk on the same node
    // forever. Breaking before the addition keeps the nodes already passed.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + length > kLongestNicPath) break;
    offset += length;
  }
  return offset;
}

}  // namespace

Tcp4DevicePath::Tcp4DevicePath(const EFI_DEVICE_PATH_PROTOCOL* nicPath) {
  nodeOffset_ = PrefixLength(nicPath);
  // The resize zero-fills the new bytes, and no later call changes the size, so pointers from Get
  // stay valid.
  bytes_.resize(nodeOffset_ + sizeof(IPv4_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  if (nodeOffset_ != 0) std::memcpy(bytes_.data(), nicPath, nodeOffset_);
  UINT8* node = bytes_.data() + nodeOffset_;
  node[0] = MESSAGING_DEVICE_PATH;
  node[1] = MSG_IPv4_DP;
  PutLe16(node + 2, sizeof(IPv4_DEVICE_PATH));
  // Needs nodeOffset_ and the full buffer size; it puts the TCP protocol number in place before
  // any configuration.
  Set(Fields{});
  UINT8* end = node + sizeof(IPv4_DEVICE_PATH);
  end[0] = END_DEVICE_PATH_TYPE;
  end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  PutLe16(end + 2, sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

void Tcp4DevicePath::Set(const Fields& fields) {
  UINT8* node = bytes_.data() + nodeOffset_;
  std::memcpy(node + offsetof(IPv4_DEVICE_PATH, LocalIpAddress), fields.localAddress.Addr, 4);
  std::memcpy(node + offsetof(IPv4_DEVICE_PATH, RemoteIpAddress), fields.remoteAddress.Addr, 4);
  PutLe16(node + offsetof(IPv4_DEVICE_PATH, LocalPort), fields.localPort);
  PutLe16(node + offsetof(IPv4_DEVICE_PATH, RemotePort), fields.remotePort);
  PutLe16(node + offsetof(IPv4_DEVICE_PATH, Protocol), kTcpProtocolNumber);
  node[offsetof(IPv4_DEVICE_PATH, StaticIpAddress)] = fields.staticAddress ? 1 : 0;
  std::memcpy(node + offsetof(IPv4_DEVICE_PATH, GatewayIpAddress), fields.gateway.Addr, 4);
  std::memcpy(node + offsetof(IPv4_DEVICE_PATH, SubnetMask), fields.subnetMask.Addr, 4);
}

}  // namespace hosted
