/*
 * Builds device paths as byte buffers of consecutive nodes. Each node starts zeroed and gets its
 * type, length and fields; Append then copies it in ahead of the end node. The MAC and VLAN nodes
 * are returned on their own, for the caller to append.
 */
#include "platform/net/NetworkPortPaths.h"

#include <cstring>

namespace hosted {
namespace {

constexpr UINT32 kPciRootBridgeHid = 0x0A0341D0;  // EISA id PNP0A03

// The length counts the whole node, header included, low byte first: 12 bytes give 0x0C, 0x00.
void SetLength(EFI_DEVICE_PATH_PROTOCOL& header, std::size_t size) {
  header.Length[0] = static_cast<UINT8>(size & 0xFF);
  header.Length[1] = static_cast<UINT8>(size >> 8);
}

// Node fields are stored little-endian whatever the host's order.
void StoreLe16(void* field, UINT16 value) {
  UINT8 b[2] = {static_cast<UINT8>(value), static_cast<UINT8>(value >> 8)};
  std::memcpy(field, b, sizeof b);
}
// For example, 0x0A0341D0 is stored as D0 41 03 0A. Copying bytes also works where a node field is
// not aligned.
void StoreLe32(void* field, UINT32 value) {
  UINT8 b[4] = {static_cast<UINT8>(value), static_cast<UINT8>(value >> 8), static_cast<UINT8>(value >> 16),
                static_cast<UINT8>(value >> 24)};
  std::memcpy(field, b, sizeof b);
}

constexpr UINT8 kEndNode[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

}  // namespace

// The path must already end in the 4-byte end node, which is cut off and added back behind the new
// node; a default-constructed path has none.
OwnedDevicePath OwnedDevicePath::Append(const void* node, std::size_t size) const {
  std::vector<UINT8> bytes(bytes_.begin(), bytes_.end() - sizeof kEndNode);
  const UINT8* p = static_cast<const UINT8*>(node);
  bytes.insert(bytes.end(), p, p + size);
  bytes.insert(bytes.end(), kEndNode, kEndNode + sizeof kEndNode);
  return OwnedDevicePath(std::move(bytes));
}

OwnedDevicePath PciFunctionPath(UINT8 bus, UINT8 device, UINT8 function) {
  ACPI_HID_DEVICE_PATH root{};
  root.Header.Type = ACPI_DEVICE_PATH;
  root.Header.SubType = ACPI_DP;
  SetLength(root.Header, sizeof root);
  StoreLe32(&root.HID, kPciRootBridgeHid);
  StoreLe32(&root.UID, bus);

  PCI_DEVICE_PATH pci{};
  pci.Header.Type = HARDWARE_DEVICE_PATH;
  pci.Header.SubType = HW_PCI_DP;
  SetLength(pci.Header, sizeof pci);
  pci.Function = function;
  pci.Device = device;

  // Starts as a bare end node because Append needs one to replace.
  std::vector<UINT8> bytes(kEndNode, kEndNode + sizeof kEndNode);
  return OwnedDevicePath(std::move(bytes)).Append(&root, sizeof root).Append(&pci, sizeof pci);
}

MAC_ADDR_DEVICE_PATH MacNode(const MacBytes& mac, UINT8 ifType) {
  MAC_ADDR_DEVICE_PATH node{};
  node.Header.Type = MESSAGING_DEVICE_PATH;
  node.Header.SubType = MSG_MAC_ADDR_DP;
  SetLength(node.Header, sizeof node);
  // Fills only the first 6 bytes of the longer address field; the rest stay zero.
  std::memcpy(node.MacAddress.Addr, mac.data(), mac.size());
  node.IfType = ifType;
  return node;
}

VLAN_DEVICE_PATH VlanNode(UINT16 vlanId) {
  VLAN_DEVICE_PATH node{};
  node.Header.Type = MESSAGING_DEVICE_PATH;
  node.Header.SubType = MSG_VLAN_DP;
  SetLength(node.Header, sizeof node);
  StoreLe16(&node.VlanId, vlanId);
  return node;
}

}  // namespace hosted
