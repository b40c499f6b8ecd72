#include "iscsi/IscsiPassThru.h"

#include "iscsi/IscsiScsi.h"
#include "lib/base/ByteOrder.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/String.h"
#include "lib/devicepath/DevicePath.h"

namespace {

// The node's fixed part; the target name and its terminator follow.
inline constexpr UINTN ISCSI_NODE_NAME_OFFSET = sizeof(ISCSI_DEVICE_PATH);
static_assert(ISCSI_NODE_NAME_OFFSET == 18);

const UINT8* BootLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This) {
  return PortContextFromPassThru(This)->Session.Settings.BootLogicalUnit;
}

// The caller's UINT64 holds the SCSI LUN structure as it lies in memory.
BOOLEAN IsBootLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, const UINT64* Lun) {
  return CompareBytes(Lun, BootLun(This), 8) == 0 ? TRUE : FALSE;
}

BOOLEAN IsEnumerationStart(const UINT8* Target) {
  for (UINTN i = 0; i < TARGET_MAX_BYTES; ++i) {
    if (Target[i] != 0xFF) return FALSE;
  }
  return TRUE;
}

UINT16 LoginOptionOf(UINT8 ChapMode) {
  switch (ChapMode) {
    case ISCSI_CHAP_ONE_WAY:
      return ISCSI_LOGIN_OPTION_CHAP_UNI;
    case ISCSI_CHAP_MUTUAL:
      return ISCSI_LOGIN_OPTION_CHAP_BI;
    default:
      return ISCSI_LOGIN_OPTION_NO_AUTH;
  }
}

}  // namespace

constinit const EFI_EXT_SCSI_PASS_THRU_PROTOCOL IscsiPassThruTemplate = {
    .Mode = nullptr,
    .PassThru = IscsiPassThruPassThru,
    .GetNextTargetLun = IscsiPassThruGetNextTargetLun,
    .BuildDevicePath = IscsiPassThruBuildDevicePath,
    .GetTargetLun = IscsiPassThruGetTargetLun,
    .ResetChannel = IscsiPassThruResetChannel,
    .ResetTargetLun = IscsiPassThruResetTargetLun,
    .GetNextTarget = IscsiPassThruGetNextTarget,
};

// Event is not used: every request completes before the call returns.
EFI_STATUS EFIAPI IscsiPassThruPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                        EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Event) {
  (void)Event;
  if (Target == nullptr || Target[0] != 0) return EFI_INVALID_PARAMETER;
  if (!IsBootLun(This, &Lun)) return EFI_INVALID_PARAMETER;
  if (Packet == nullptr || Packet->Cdb == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 lun[8];
  (void)CopyBytes(lun, &Lun, sizeof lun);
  return RunScsiRequest(PortContextFromPassThru(This), Target, lun, Packet);
}

EFI_STATUS EFIAPI IscsiPassThruGetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target, UINT64* Lun) {
  if (Target == nullptr || *Target == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* target = *Target;
  // The one LUN of the one target has been handed out already.
  if (target[0] == 0 && IsBootLun(This, Lun)) return EFI_NOT_FOUND;
  // Anything else but the start of an enumeration names no target and LUN
  // of this port.
  if (!IsEnumerationStart(target)) return EFI_INVALID_PARAMETER;
  // Only the first byte is ours; the rest keeps what the caller put there.
  target[0] = 0;
  (void)CopyBytes(Lun, BootLun(This), 8);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IscsiPassThruBuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                               EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  if (Target == nullptr || Target[0] != 0 || !IsBootLun(This, &Lun)) return EFI_NOT_FOUND;
  ISCSI_PORT_CONTEXT* port = PortContextFromPassThru(This);
  const CHAR8* name = port->Session.Settings.TargetIqn;
  // The stored record keeps the name terminated within its field.
  UINTN nameSize = AsciiStrSize(name);
  UINTN size = ISCSI_NODE_NAME_OFFSET + nameSize;
  auto* node = static_cast<UINT8*>(PoolAllocateZeroed(size));
  if (node == nullptr) return EFI_OUT_OF_RESOURCES;
  node[0] = MESSAGING_DEVICE_PATH;
  node[1] = MSG_ISCSI_DP;
  WriteLe16(node + 2, UINT16(size));
  WriteLe16(node + __builtin_offsetof(ISCSI_DEVICE_PATH, NetworkProtocol), 0);  // TCP
  WriteLe16(node + __builtin_offsetof(ISCSI_DEVICE_PATH, LoginOption),
            LoginOptionOf(port->Session.ChapSettings.ChapMode));
  (void)CopyBytes(node + __builtin_offsetof(ISCSI_DEVICE_PATH, Lun), port->Session.Settings.BootLogicalUnit, 8);
  WriteLe16(node + __builtin_offsetof(ISCSI_DEVICE_PATH, TargetPortalGroupTag), port->Session.TargetPortalGroupTag);
  (void)CopyBytes(node + ISCSI_NODE_NAME_OFFSET, name, nameSize);
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IscsiPassThruGetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                            EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT8** Target, UINT64* Lun) {
  if (DevicePath == nullptr || Target == nullptr || *Target == nullptr || Lun == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (NodeType(DevicePath) != MESSAGING_DEVICE_PATH || NodeSubType(DevicePath) != MSG_ISCSI_DP) {
    return EFI_UNSUPPORTED;
  }
  UINT16 length = NodeLength(DevicePath);
  if (length <= ISCSI_NODE_NAME_OFFSET) return EFI_UNSUPPORTED;
  // Set before the name is compared, so a caller sees it either way.
  (void)FillBytes(*Target, TARGET_MAX_BYTES, 0xFF);
  (*Target)[0] = 0;

  const auto* name = reinterpret_cast<const CHAR8*>(DevicePath) + ISCSI_NODE_NAME_OFFSET;
  UINTN room = length - ISCSI_NODE_NAME_OFFSET;
  UINTN nameLength = 0;
  while (nameLength < room && name[nameLength] != 0) ++nameLength;
  const CHAR8* own = PortContextFromPassThru(This)->Session.Settings.TargetIqn;
  if (nameLength != AsciiStrLength(own) || CompareBytes(name, own, nameLength) != 0) return EFI_UNSUPPORTED;
  // The node's own LUN field is not looked at: the port has one LUN.
  (void)CopyBytes(Lun, BootLun(This), 8);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IscsiPassThruResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This) {
  (void)This;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI IscsiPassThruResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun) {
  (void)This;
  (void)Target;
  (void)Lun;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI IscsiPassThruGetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target) {
  (void)This;
  if (Target == nullptr || *Target == nullptr) return EFI_INVALID_PARAMETER;
  if (IsEnumerationStart(*Target)) {
    (*Target)[0] = 0;
    return EFI_SUCCESS;
  }
  return (*Target)[0] == 0 ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}
