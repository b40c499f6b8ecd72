// The VlanConfigUi driver binding: every controller with a VLAN
// configuration interface gets a context and a form of its own. The
// interface is held BY_DRIVER on the controller, and BY_CHILD_CONTROLLER for
// the form's child handle, which is the one child Stop is asked to release.
#include "lib/base/Pool.h"
#include "lib/driver/LibGlobals.h"
#include "vlanconfig/VlanConfigDriver.h"
#include "vlanconfig/VlanConfigPort.h"

constinit EFI_DRIVER_BINDING_PROTOCOL VlanConfigDriverBinding = {
    .Supported = VlanConfigBindingSupported,
    .Start = VlanConfigBindingStart,
    .Stop = VlanConfigBindingStop,
    .Version = VLAN_CONFIG_DRIVER_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

namespace {

VLAN_CONFIG_PORT_CONTEXT* ContextOf(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_STATUS* Status) {
  VOID* interface = nullptr;
  *Status = LibBootServices->OpenProtocol(Controller, &VLAN_PORT_CONTEXT_GUID, &interface, Agent, Controller,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(*Status) ? nullptr : static_cast<VLAN_CONFIG_PORT_CONTEXT*>(interface);
}

VOID CloseControllerOpens(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  (void)LibBootServices->CloseProtocol(Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, Agent, Controller);
  (void)LibBootServices->CloseProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, Agent, Controller);
}

}  // namespace

EFI_STATUS EFIAPI VlanConfigBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                             EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)RemainingDevicePath;
  VOID* interface = nullptr;
  EFI_STATUS status =
      LibBootServices->OpenProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &interface,
                                    This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(status))
    (void)LibBootServices->CloseProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, This->DriverBindingHandle,
                                         ControllerHandle);
  return status;
}

EFI_STATUS EFIAPI VlanConfigBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                         EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)RemainingDevicePath;
  const EFI_HANDLE agent = This->DriverBindingHandle;
  EFI_STATUS status = EFI_SUCCESS;
  if (ContextOf(ControllerHandle, agent, &status) != nullptr) return EFI_ALREADY_STARTED;

  VOID* vlan = nullptr;
  status = LibBootServices->OpenProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &vlan, agent,
                                         ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;

  VLAN_CONFIG_PORT_CONTEXT* context = nullptr;
  VOID* path = nullptr;
  status = LibBootServices->OpenProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path, agent,
                                         ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(status)) {
    context = static_cast<VLAN_CONFIG_PORT_CONTEXT*>(PoolAllocateCopy(sizeof *context, &VlanConfigPortTemplate));
    if (context == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(status)) {
    context->DriverBindingHandle = agent;
    context->Controller = ControllerHandle;
    context->VlanProtocol = static_cast<EFI_VLAN_CONFIG_PROTOCOL*>(vlan);
    context->ControllerPath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
    status = InstallVlanForm(context);
  }
  EFI_HANDLE controller = ControllerHandle;
  if (!EFI_ERROR(status))
    status = LibBootServices->InstallMultipleProtocolInterfaces(&controller, &VLAN_PORT_CONTEXT_GUID, context,
                                                                nullptr);
  if (EFI_ERROR(status)) {
    if (context != nullptr) {
      (void)RemoveVlanForm(context);
      // A form child that would not go keeps the context it points into.
      if (context->FormChildHandle == nullptr) PoolFree(context);
    }
    CloseControllerOpens(ControllerHandle, agent);
    return status;
  }
  return EFI_SUCCESS;
}

// With children the form child goes; without, the port lets go of the
// controller. A firmware that stops the children first and the controller
// after sees both succeed, and one that only stops the controller (no child
// left to name) has it all released there.
EFI_STATUS EFIAPI VlanConfigBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  (void)ChildHandleBuffer;
  const EFI_HANDLE agent = This->DriverBindingHandle;
  EFI_STATUS status = EFI_SUCCESS;
  VLAN_CONFIG_PORT_CONTEXT* context = ContextOf(ControllerHandle, agent, &status);
  if (context == nullptr) return status;

  status = RemoveVlanForm(context);
  if (EFI_ERROR(status) || NumberOfChildren != 0) return status;

  status = LibBootServices->UninstallMultipleProtocolInterfaces(ControllerHandle, &VLAN_PORT_CONTEXT_GUID, context,
                                                                nullptr);
  if (EFI_ERROR(status)) return status;
  status = LibBootServices->CloseProtocol(ControllerHandle, &EFI_VLAN_CONFIG_PROTOCOL_GUID, agent, ControllerHandle);
  (void)LibBootServices->CloseProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, agent, ControllerHandle);
  PoolFree(context);
  return status;
}
