#include "lib/net/Vlan.h"

#include "lib/base/ByteOrder.h"
#include "lib/base/Pool.h"
#include "lib/devicepath/DevicePath.h"
#include "lib/driver/LibGlobals.h"

UINT16 VlanIdOfHandle(EFI_HANDLE Service) {
  const EFI_DEVICE_PATH_PROTOCOL* node = PathOfHandle(Service);
  if (node == nullptr) return 0;
  while (!IsEndOfPath(node)) {
    // A node shorter than its header would never let the walk move on.
    if (NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    if (NodeType(node) == MESSAGING_DEVICE_PATH && NodeSubType(node) == MSG_VLAN_DP) {
      if (NodeLength(node) < sizeof(VLAN_DEVICE_PATH)) return 0;
      return ReadLe16(reinterpret_cast<const UINT8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL));
    }
    node = NextNode(node);
  }
  return 0;
}

EFI_HANDLE FindVlanHandle(EFI_HANDLE Controller, UINT16 VlanId) {
  const EFI_DEVICE_PATH_PROTOCOL* parent = PathOfHandle(Controller);
  if (parent == nullptr) return nullptr;

  VLAN_DEVICE_PATH vlan{};
  vlan.Header.Type = MESSAGING_DEVICE_PATH;
  vlan.Header.SubType = MSG_VLAN_DP;
  SetNodeLength(&vlan.Header, sizeof(VLAN_DEVICE_PATH));
  WriteLe16(reinterpret_cast<UINT8*>(&vlan) + sizeof(EFI_DEVICE_PATH_PROTOCOL), VlanId);

  EFI_DEVICE_PATH_PROTOCOL* wanted = AppendNode(parent, &vlan.Header);
  if (wanted == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* remaining = wanted;
  EFI_HANDLE found = nullptr;
  EFI_STATUS status = LibBootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &found);
  // Only a handle whose path is the whole of the wanted one is that VLAN
  // device; a shorter match is the port itself or something above it.
  if (EFI_ERROR(status) || !IsEndOfPath(remaining)) found = nullptr;
  PoolFree(wanted);
  return found;
}
