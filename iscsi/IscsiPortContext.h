// The private record of one port the iSCSI driver has claimed: the TCP4
// child that holds the port, the Extended SCSI Pass Thru instance with its
// child handle and device path, the exit-boot-services event and the
// embedded session. The driver binding creates, fills and destroys it; code
// handed an interface pointer finds it from the member the pointer
// addresses.
#pragma once
#include "iscsi/IscsiSession.h"
#include "uefi/DevicePath.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/ExtScsiPassThru.h"

inline constexpr UINT32 ISCSI_PORT_SIGNATURE = IscsiSignature('I', 'S', 'D', 'A');

// Memberless: its interface is the address of a context's PortTag.
inline constexpr EFI_GUID ISCSI_PORT_TAG_PROTOCOL_GUID = {
    0x4579b72d, 0x7ec4, 0x4dd4, {0x84, 0x86, 0x08, 0x3c, 0x86, 0xb1, 0x82, 0xa7}};

struct ISCSI_PORT_CONTEXT {
  UINT32 Signature;        // ISCSI_PORT_SIGNATURE
  EFI_HANDLE ImageHandle;  // the driver-binding handle, agent of every open
  EFI_HANDLE NicHandle;    // the controller Start was given
  UINT8 PortTag[8];        // never read or written: only its address is used
  EFI_HANDLE HoldTcpChild;  // opened BY_DRIVER for the life of the binding
  EFI_EVENT HandoffEvent;   // in the exit-boot-services group
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThru;
  EFI_EXT_SCSI_PASS_THRU_MODE PassThruMode;  // PassThru.Mode points here
  EFI_HANDLE PassThruHandle;
  EFI_DEVICE_PATH_PROTOCOL* ChildDevicePath;  // after a login only; the context's
  ISCSI_SESSION_STATE Session;
};
static_assert(__builtin_offsetof(ISCSI_PORT_CONTEXT, Signature) == 0);

inline ISCSI_PORT_CONTEXT* PortContextFromTag(VOID* Tag) {
  return reinterpret_cast<ISCSI_PORT_CONTEXT*>(static_cast<UINT8*>(Tag) -
                                               __builtin_offsetof(ISCSI_PORT_CONTEXT, PortTag));
}
inline ISCSI_PORT_CONTEXT* PortContextFromPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* PassThru) {
  return reinterpret_cast<ISCSI_PORT_CONTEXT*>(reinterpret_cast<UINT8*>(PassThru) -
                                               __builtin_offsetof(ISCSI_PORT_CONTEXT, PassThru));
}
// The session is always the one embedded in a port context.
inline ISCSI_PORT_CONTEXT* PortContextFromSession(ISCSI_SESSION_STATE* Session) {
  return reinterpret_cast<ISCSI_PORT_CONTEXT*>(reinterpret_cast<UINT8*>(Session) -
                                               __builtin_offsetof(ISCSI_PORT_CONTEXT, Session));
}
