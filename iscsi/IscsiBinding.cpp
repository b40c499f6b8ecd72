// The iSCSI driver binding. A port is started in two steps: Start claims it
// (tag, held TCP4 child, form entry) and only then tries to log in, so a
// port whose login fails or that was never configured stays claimed and
// listed in the form until Stop releases it.
#include "iscsi/IscsiConfigStore.h"
#include "iscsi/IscsiDriver.h"
#include "iscsi/IscsiIbft.h"
#include "iscsi/IscsiLogin.h"
#include "iscsi/IscsiPortLifecycle.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/devicepath/DevicePath.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/NicHandles.h"
#include "lib/net/ServiceChild.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/Tcp4.h"

constinit EFI_DRIVER_BINDING_PROTOCOL IscsiDriverBinding = {
    .Supported = IscsiBindingSupported,
    .Start = IscsiBindingStart,
    .Stop = IscsiBindingStop,
    .Version = ISCSI_DRIVER_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

namespace {

BOOLEAN HasProtocol(EFI_HANDLE Controller, const EFI_GUID* Protocol, EFI_HANDLE Agent) {
  return EFI_ERROR(LibBootServices->OpenProtocol(Controller, Protocol, nullptr, Agent, Controller,
                                                 EFI_OPEN_PROTOCOL_TEST_PROTOCOL))
             ? FALSE
             : TRUE;
}

// A path that is not well formed is walked no further than its first bad
// node and asks for nothing this driver gives.
BOOLEAN NamesAnIscsiNode(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (!IsValidPath(Path, 0)) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = Path; !IsEndOfPath(node); node = NextNode(node)) {
    if (NodeType(node) == MESSAGING_DEVICE_PATH && NodeSubType(node) == MSG_ISCSI_DP) return TRUE;
  }
  return FALSE;
}

// Whether the port's stored settings ask for DHCP; a port with no record
// or one that cannot be read does not.
BOOLEAN NeedsDhcp(EFI_HANDLE Controller) {
  CHAR16 name[PORT_NAME_UNITS];
  if (EFI_ERROR(PortVariableNameOfHandle(Controller, name))) return FALSE;
  ISCSI_PORT_SETTINGS settings;
  if (EFI_ERROR(ReadPortSettings(name, &settings))) return FALSE;
  return settings.PortEnabled != 0 && settings.AddressFromDhcp != 0 ? TRUE : FALSE;
}

ISCSI_CONNECTION_STATE* FirstConnection(ISCSI_SESSION_STATE* Session) {
  return Session->Connection;
}

// The port's context through the tag on its NIC handle, or null.
ISCSI_PORT_CONTEXT* ContextOfNic(EFI_HANDLE NicHandle, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  VOID* tag = nullptr;
  if (NicHandle == nullptr ||
      EFI_ERROR(LibBootServices->OpenProtocol(NicHandle, &ISCSI_PORT_TAG_PROTOCOL_GUID, &tag, Agent, Controller,
                                              EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      tag == nullptr) {
    return nullptr;
  }
  return PortContextFromTag(tag);
}

// The login after the port is claimed; a failure leaves the port claimed
// and not logged in.
EFI_STATUS LogInAndPublish(ISCSI_PORT_CONTEXT* Context) {
  ScopeGuard tearDown([&] { TearDownSession(&Context->Session); });
  EFI_STATUS status = LoadPortConfiguration(Context);
  if (EFI_ERROR(status)) return status;
  status = LoginSession(Context);
  // A redirection is followed once; a second one fails the Start.
  if (status == EFI_MEDIA_CHANGED) status = LoginSession(Context);
  if (EFI_ERROR(status)) return status;

  EFI_DEVICE_PATH_PROTOCOL* path = BuildChildDevicePath(Context);
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  status = LibBootServices->InstallProtocolInterface(&Context->PassThruHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, path);
  if (EFI_ERROR(status)) {
    PoolFree(path);
    return status;
  }
  Context->ChildDevicePath = path;
  tearDown.Dismiss();
  PublishBootFirmwareTable();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI IscsiBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  EFI_HANDLE agent = This->DriverBindingHandle;
  if (HasProtocol(ControllerHandle, &ISCSI_PORT_TAG_PROTOCOL_GUID, agent)) return EFI_ALREADY_STARTED;
  if (!HasProtocol(ControllerHandle, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, agent)) return EFI_UNSUPPORTED;
  if (RemainingDevicePath != nullptr && !NamesAnIscsiNode(RemainingDevicePath)) return EFI_UNSUPPORTED;
  if (NeedsDhcp(ControllerHandle) && !HasProtocol(ControllerHandle, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, agent)) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IscsiBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)RemainingDevicePath;
  EFI_HANDLE agent = This->DriverBindingHandle;
  ISCSI_PORT_CONTEXT* context = CreatePortContext(agent, ControllerHandle);
  if (context == nullptr) return EFI_OUT_OF_RESOURCES;
  // Until the tag is on the NIC nothing could ever find the context again
  // (Stop finds it through the tag), so a failure on the way there takes
  // back all of the claim.
  ScopeGuard destroyContext([&] { (void)DestroyPortContext(context); });
  EFI_STATUS status =
      MakeServiceChild(ControllerHandle, agent, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &context->HoldTcpChild);
  if (EFI_ERROR(status)) return status;
  ScopeGuard dropChild([&] {
    (void)DropServiceChild(ControllerHandle, agent, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, context->HoldTcpChild);
  });
  VOID* tcp4 = nullptr;
  status = LibBootServices->OpenProtocol(context->HoldTcpChild, &EFI_TCP4_PROTOCOL_GUID, &tcp4, agent,
                                         ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  ScopeGuard closeChild([&] {
    (void)LibBootServices->CloseProtocol(context->HoldTcpChild, &EFI_TCP4_PROTOCOL_GUID, agent, ControllerHandle);
  });
  status = LibBootServices->InstallProtocolInterface(&ControllerHandle, &ISCSI_PORT_TAG_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, context->PortTag);
  if (EFI_ERROR(status)) return status;
  closeChild.Dismiss();
  dropChild.Dismiss();
  destroyContext.Dismiss();

  (void)UpdatePortFormList(agent, ControllerHandle, /* Add= */ TRUE);
  return LogInAndPublish(context);
}

EFI_STATUS EFIAPI IscsiBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                   UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  EFI_HANDLE agent = This->DriverBindingHandle;
  if (NumberOfChildren != 0) {
    // The pass-thru child lets go of the connection's TCP4 child; the
    // session itself ends with the Stop without children that follows.
    VOID* interface = nullptr;
    if (ChildHandleBuffer == nullptr ||
        EFI_ERROR(LibBootServices->OpenProtocol(ChildHandleBuffer[0], &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID,
                                                &interface, agent, ControllerHandle,
                                                EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        interface == nullptr) {
      return EFI_DEVICE_ERROR;
    }
    ISCSI_PORT_CONTEXT* context = PortContextFromPassThru(static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface));
    ISCSI_CONNECTION_STATE* connection = FirstConnection(&context->Session);
    if (connection != nullptr) {
      (void)LibBootServices->CloseProtocol(connection->Transport.ChildHandle, &EFI_TCP4_PROTOCOL_GUID,
                                           context->ImageHandle, context->PassThruHandle);
    }
    return EFI_SUCCESS;
  }

  // Stop is entered with a TCP4 child this driver holds; the port is the
  // controller that open was made for.
  EFI_HANDLE nic = FindNicController(ControllerHandle, &EFI_TCP4_PROTOCOL_GUID);
  ISCSI_PORT_CONTEXT* context = ContextOfNic(nic, agent, ControllerHandle);
  if (context == nullptr) return EFI_DEVICE_ERROR;

  // First, while the port is still whole: a user of the pass-thru child
  // that keeps it keeps the port, session and all, and Stop can be asked
  // again once it lets go.
  EFI_STATUS status = ReleasePassThruChild(context);
  if (EFI_ERROR(status)) return status;
  if (context->HoldTcpChild != nullptr) {
    (void)LibBootServices->CloseProtocol(context->HoldTcpChild, &EFI_TCP4_PROTOCOL_GUID, agent, nic);
    (void)DropServiceChild(nic, agent, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, context->HoldTcpChild);
    context->HoldTcpChild = nullptr;
  }
  (void)UpdatePortFormList(agent, nic, /* Add= */ FALSE);
  (void)LibBootServices->UninstallProtocolInterface(nic, &ISCSI_PORT_TAG_PROTOCOL_GUID, context->PortTag);
  // The port is no longer tagged, so it drops out of the table.
  PublishBootFirmwareTable();
  TearDownSession(&context->Session);
  return DestroyPortContext(context);
}
