#include "iscsi/IscsiPortLifecycle.h"

#include "iscsi/IscsiConfigStore.h"
#include "iscsi/IscsiDhcp.h"
#include "iscsi/IscsiInitiatorName.h"
#include "iscsi/IscsiLogin.h"
#include "iscsi/IscsiPassThru.h"
#include "lib/base/ByteOrder.h"
#include "lib/base/List.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/devicepath/DevicePath.h"
#include "lib/driver/LibGlobals.h"

ISCSI_PORT_CONTEXT* CreatePortContext(EFI_HANDLE ImageHandle, EFI_HANDLE NicHandle) {
  auto* context = static_cast<ISCSI_PORT_CONTEXT*>(PoolAllocateZeroed(sizeof(ISCSI_PORT_CONTEXT)));
  if (context == nullptr) return nullptr;
  context->Signature = ISCSI_PORT_SIGNATURE;
  context->ImageHandle = ImageHandle;
  context->NicHandle = NicHandle;

  EFI_STATUS status = LibBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServices, context,
                                                     &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &context->HandoffEvent);
  if (EFI_ERROR(status)) {
    PoolFree(context);
    return nullptr;
  }

  context->PassThru = IscsiPassThruTemplate;
  context->PassThruMode.AdapterId = ISCSI_PASS_THRU_ADAPTER_ID;
  context->PassThruMode.Attributes = ISCSI_PASS_THRU_ATTRIBUTES;
  context->PassThruMode.IoAlign = ISCSI_PASS_THRU_IO_ALIGN;
  context->PassThru.Mode = &context->PassThruMode;

  status = LibBootServices->InstallProtocolInterface(&context->PassThruHandle, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, &context->PassThru);
  if (EFI_ERROR(status)) {
    (void)LibBootServices->CloseEvent(context->HandoffEvent);
    PoolFree(context);
    return nullptr;
  }
  InitSessionState(&context->Session, /* ValuesOnly= */ FALSE);
  return context;
}

namespace {

// The record of the pass-thru child as a child of the connection's TCP4
// child, made (Open TRUE) or ended.
VOID RecordPassThruChild(ISCSI_PORT_CONTEXT* Context, BOOLEAN Open) {
  ISCSI_SESSION_STATE* session = &Context->Session;
  if (session->Connection != nullptr) {
    EFI_HANDLE child = session->Connection->Transport.ChildHandle;
    VOID* tcp4 = nullptr;
    (void)(Open ? LibBootServices->OpenProtocol(child, &EFI_TCP4_PROTOCOL_GUID, &tcp4, Context->ImageHandle,
                                                Context->PassThruHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)
                : LibBootServices->CloseProtocol(child, &EFI_TCP4_PROTOCOL_GUID, Context->ImageHandle,
                                                 Context->PassThruHandle));
  }
}

}  // namespace

EFI_STATUS ReleasePassThruChild(ISCSI_PORT_CONTEXT* Context) {
  if (Context->PassThruHandle == nullptr) return EFI_SUCCESS;
  // The opens that name the child as a controller must end while the
  // handle still exists: it goes with its last protocol.
  RecordPassThruChild(Context, /* Open= */ FALSE);
  // Both in one call: the firmware takes both off or, when a user of
  // either refuses to let go, neither.
  VOID* end = nullptr;
  EFI_STATUS status =
      Context->ChildDevicePath != nullptr
          ? LibBootServices->UninstallMultipleProtocolInterfaces(
                Context->PassThruHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->ChildDevicePath,
                &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &Context->PassThru, end)
          : LibBootServices->UninstallProtocolInterface(Context->PassThruHandle, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID,
                                                        &Context->PassThru);
  // Both were installed here and are there: the only refusal is a user
  // that keeps its open (the multiple uninstall says so as
  // EFI_INVALID_PARAMETER). The child stays as it was.
  if (EFI_ERROR(status)) {
    RecordPassThruChild(Context, /* Open= */ TRUE);
    return EFI_ACCESS_DENIED;
  }
  PoolFree(Context->ChildDevicePath);
  Context->ChildDevicePath = nullptr;
  Context->PassThruHandle = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS DestroyPortContext(ISCSI_PORT_CONTEXT* Context) {
  // The interfaces live in the record: while one is installed the record
  // must stay, whatever it costs in memory.
  EFI_STATUS status = ReleasePassThruChild(Context);
  if (EFI_ERROR(status)) return status;
  (void)LibBootServices->CloseEvent(Context->HandoffEvent);
  // The CHAP secrets and the CHAP exchange do not outlive the port in
  // freed pool memory.
  (void)ZeroBytes(Context, sizeof *Context);
  PoolFree(Context);
  return EFI_SUCCESS;
}

EFI_STATUS LoadPortConfiguration(ISCSI_PORT_CONTEXT* Context) {
  ISCSI_SESSION_STATE* session = &Context->Session;
  session->InitiatorIqnSize = sizeof session->InitiatorIqn;
  EFI_STATUS status = IscsiInitiatorNameGet(&IscsiInitiatorName, &session->InitiatorIqnSize, session->InitiatorIqn);
  if (EFI_ERROR(status)) {
    // A failed read leaves no size behind that a reader could take for a name.
    session->InitiatorIqnSize = 0;
    return status;
  }

  CHAR16 name[PORT_NAME_UNITS];
  status = PortVariableNameOfHandle(Context->NicHandle, name);
  if (EFI_ERROR(status)) return status;
  // Read whole or not at all: a shorter value would leave part of the
  // record from before.
  status = ReadPortSettings(name, &session->Settings);
  if (EFI_ERROR(status)) return status;
  if (session->Settings.PortEnabled == 0) return EFI_ABORTED;
  status = ReadChapSettings(name, &session->ChapSettings);
  if (EFI_ERROR(status)) return status;

  if (session->Settings.AddressFromDhcp != 0) {
    return DiscoverByDhcp(Context->ImageHandle, Context->NicHandle, session);
  }
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL* BuildChildDevicePath(ISCSI_PORT_CONTEXT* Context) {
  ISCSI_SESSION_STATE* session = &Context->Session;
  if (session->LoginState != ISCSI_SESSION_LOGGED_IN || session->Connection == nullptr) return nullptr;
  ISCSI_CONNECTION_STATE* connection = session->Connection;
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(connection->Transport.ChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                &interface))) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* path = DuplicatePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface));
  if (path == nullptr) return nullptr;

  for (EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndOfPath(node); node = NextNode(node)) {
    if (NodeType(node) != MESSAGING_DEVICE_PATH || NodeSubType(node) != MSG_IPv4_DP) continue;
    if (NodeLength(node) < sizeof(IPv4_DEVICE_PATH)) break;
    auto* ip = reinterpret_cast<UINT8*>(node);
    WriteLe16(ip + __builtin_offsetof(IPv4_DEVICE_PATH, LocalPort), 0);
    ip[__builtin_offsetof(IPv4_DEVICE_PATH, StaticIpAddress)] = session->Settings.AddressFromDhcp == 0 ? 1 : 0;
    (void)CopyBytes(ip + __builtin_offsetof(IPv4_DEVICE_PATH, GatewayIpAddress), &session->Settings.LocalGateway,
                    sizeof(EFI_IPv4_ADDRESS));
    (void)CopyBytes(ip + __builtin_offsetof(IPv4_DEVICE_PATH, SubnetMask), &session->Settings.LocalNetmask,
                    sizeof(EFI_IPv4_ADDRESS));
    break;
  }
  return path;
}

// The notification runs while the caller holds the memory map it hands
// over: nothing may be allocated or freed (closing an event frees its
// record too), and on firmware a reset of the connection would build a
// segment and free the connection's buffers. So the session is only marked
// aborted; its records and the event stay with the port and go with Stop.
VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  HandOffSession(&static_cast<ISCSI_PORT_CONTEXT*>(Context)->Session);
}
