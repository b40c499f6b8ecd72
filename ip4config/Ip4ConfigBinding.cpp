// The Ip4NicConfig driver binding. Every port with a managed-network
// service gets a managed-network child (held BY_DRIVER for the life of the
// binding, which is how the firmware finds this driver on the port), its
// context, its form and EFI_IP4_CONFIG_PROTOCOL on the controller. Nothing
// is opened BY_DRIVER on the controller itself, so Stop is called with one
// of this driver's children: the managed-network child (the port goes) or
// the DHCP4 child of a running acquisition (the DHCP4 driver takes it away).
#include "ip4config/Ip4ConfigDriver.h"
#include "ip4config/Ip4ConfigPort.h"
#include "ip4config/NicIp4Variable.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/MacAddress.h"
#include "lib/net/NicHandles.h"
#include "lib/net/ServiceChild.h"
#include "uefi/protocol/ServiceBinding.h"

constinit EFI_DRIVER_BINDING_PROTOCOL Ip4ConfigDriverBinding = {
    .Supported = Ip4ConfigBindingSupported,
    .Start = Ip4ConfigBindingStart,
    .Stop = Ip4ConfigBindingStop,
    .Version = IP4_CONFIG_DRIVER_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

namespace {

IP4_CONFIG_PORT_CONTEXT* ContextOfController(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE Asker,
                                             EFI_STATUS* Status) {
  VOID* interface = nullptr;
  *Status = LibBootServices->OpenProtocol(Controller, &EFI_IP4_CONFIG_PROTOCOL_GUID, &interface, Agent, Asker,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(*Status)) return nullptr;
  if (interface == nullptr) {
    *Status = EFI_NOT_FOUND;
    return nullptr;
  }
  IP4_CONFIG_PORT_CONTEXT* context = PortContextFromIp4Interface(static_cast<EFI_IP4_CONFIG_PROTOCOL*>(interface));
  // Another driver's interface on the same controller is not this one's.
  if (context->Signature != IP4_CONFIG_PORT_SIGNATURE) {
    *Status = EFI_NOT_FOUND;
    return nullptr;
  }
  return context;
}

}  // namespace

EFI_STATUS EFIAPI Ip4ConfigBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)RemainingDevicePath;
  return LibBootServices->OpenProtocol(ControllerHandle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr,
                                       This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Ip4ConfigBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)RemainingDevicePath;
  EFI_HANDLE agent = This->DriverBindingHandle;
  VOID* path = nullptr;
  EFI_STATUS status = LibBootServices->HandleProtocol(ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
  if (EFI_ERROR(status)) return status;

  VOID* existing = nullptr;
  if (!EFI_ERROR(LibBootServices->OpenProtocol(ControllerHandle, &EFI_IP4_CONFIG_PROTOCOL_GUID, &existing, agent,
                                               ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_ALREADY_STARTED;

  EFI_HANDLE mnpChild = nullptr;
  status = MakeServiceChild(ControllerHandle, agent, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &mnpChild);
  if (EFI_ERROR(status)) return status;
  ScopeGuard dropMnpChild([&] {
    (void)DropServiceChild(ControllerHandle, agent, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, mnpChild);
  });

  VOID* mnp = nullptr;
  status = LibBootServices->OpenProtocol(mnpChild, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &mnp, agent, ControllerHandle,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  ScopeGuard closeMnp([&] {
    (void)LibBootServices->CloseProtocol(mnpChild, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, agent, ControllerHandle);
  });

  auto* context = static_cast<IP4_CONFIG_PORT_CONTEXT*>(
      PoolAllocateCopy(sizeof(IP4_CONFIG_PORT_CONTEXT), &Ip4ConfigPortTemplate));
  if (context == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeContext([&] { PoolFree(context); });
  context->Controller = ControllerHandle;
  context->DriverBindingHandle = agent;
  context->ControllerPath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  context->Ip4Interface.Start = Ip4ConfigStart;
  context->Ip4Interface.Stop = Ip4ConfigStop;
  context->Ip4Interface.GetData = Ip4ConfigGetData;
  context->Phase = CONFIG_STOPPED;
  context->MnpProtocol = static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(mnp);
  context->MnpChild = mnpChild;

  // An unconfigured child still describes its device.
  EFI_SIMPLE_NETWORK_MODE mode{};
  status = context->MnpProtocol->GetModeData(context->MnpProtocol, nullptr, &mode);
  if (EFI_ERROR(status) && status != EFI_NOT_STARTED) return status;
  UINT32 addressLength = mode.HwAddressSize;
  if (addressLength > sizeof(context->NicIdentity.MacAddress)) return EFI_DEVICE_ERROR;
  context->NicIdentity.InterfaceType.Set(mode.IfType);
  context->NicIdentity.AddressLength = UINT8(addressLength);
  for (UINT32 i = 0; i < addressLength; ++i) context->NicIdentity.MacAddress.Addr[i] = mode.CurrentAddress.Addr[i];

  status = MacTextOfHandle(ControllerHandle, agent, &context->VariableName);
  if (EFI_ERROR(status)) return status;
  ScopeGuard freeName([&] { PoolFree(context->VariableName); });

  // A port whose form could not be registered still gets its interface.
  EFI_STATUS formStatus = InstallIp4ConfigForm(context);
  ScopeGuard removeForm([&] {
    if (!EFI_ERROR(formStatus)) (void)RemoveIp4ConfigForm(context);
  });

  status = LibBootServices->InstallMultipleProtocolInterfaces(&context->Controller, &EFI_IP4_CONFIG_PROTOCOL_GUID,
                                                              &context->Ip4Interface, nullptr);
  if (EFI_ERROR(status)) return status;
  ScopeGuard uninstallInterface([&] {
    (void)LibBootServices->UninstallMultipleProtocolInterfaces(context->Controller, &EFI_IP4_CONFIG_PROTOCOL_GUID,
                                                               &context->Ip4Interface, nullptr);
  });

  status = LibBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnMediaPoll, context,
                                        &context->MediaTimer);
  if (EFI_ERROR(status)) return status;

  // A record not meant to outlive a start goes now; it is validated only
  // when the interface starts.
  NIC_IP4_SETTINGS* stored = ReadNicSettings(context->VariableName);
  if (stored != nullptr && stored->Persistent == 0) (void)WriteNicSettings(context->VariableName, nullptr);
  PoolFree(stored);

  uninstallInterface.Dismiss();
  removeForm.Dismiss();
  freeName.Dismiss();
  freeContext.Dismiss();
  closeMnp.Dismiss();
  dropMnpChild.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4ConfigBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                       UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  (void)NumberOfChildren;
  (void)ChildHandleBuffer;
  EFI_HANDLE agent = This->DriverBindingHandle;
  EFI_STATUS status = EFI_SUCCESS;

  EFI_HANDLE controller = FindNicController(ControllerHandle, &EFI_DHCP4_PROTOCOL_GUID);
  if (controller != nullptr) {
    // The DHCP4 child of a running acquisition is being taken away.
    IP4_CONFIG_PORT_CONTEXT* context = ContextOfController(controller, agent, ControllerHandle, &status);
    if (context == nullptr) return status;
    ReleaseDhcpChild(context);
    context->Phase = CONFIG_FINISHED;
    context->Outcome = EFI_DEVICE_ERROR;
    if (context->DoneEvent != nullptr) (void)LibBootServices->SignalEvent(context->DoneEvent);
    return EFI_SUCCESS;
  }

  controller = FindNicController(ControllerHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID);
  if (controller == nullptr) return EFI_SUCCESS;
  IP4_CONFIG_PORT_CONTEXT* context = ContextOfController(controller, agent, ControllerHandle, &status);
  if (context == nullptr) return status;

  // The interface goes first: when the firmware refuses to take it off,
  // the port stays whole (form included) for a later Stop to finish. The
  // media poll goes with it, at the poll's own level so that no tick comes
  // between the two: a tick after the interface is gone would announce a
  // reconfiguration to a consumer that has let go of it, and one after the
  // managed-network child is gone would ask that child for its mode.
  EFI_TPL old = LibBootServices->RaiseTPL(TPL_CALLBACK);
  status = LibBootServices->UninstallMultipleProtocolInterfaces(controller, &EFI_IP4_CONFIG_PROTOCOL_GUID,
                                                                &context->Ip4Interface, nullptr);
  if (EFI_ERROR(status)) {
    LibBootServices->RestoreTPL(old);
    return status;
  }
  if (context->MediaTimer != nullptr) {
    (void)LibBootServices->SetTimer(context->MediaTimer, TimerCancel, 0);
    (void)LibBootServices->CloseEvent(context->MediaTimer);
    context->MediaTimer = nullptr;
  }
  LibBootServices->RestoreTPL(old);
  (void)RemoveIp4ConfigForm(context);

  if (context->MnpChild != nullptr) {
    (void)LibBootServices->CloseProtocol(context->MnpChild, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, agent, controller);
    (void)DropServiceChild(controller, agent, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, context->MnpChild);
    context->MnpProtocol = nullptr;
    context->MnpChild = nullptr;
  }
  PoolFree(context->VariableName);
  context->VariableName = nullptr;
  ResetPortConfig(context);
  PoolFree(context);
  return EFI_SUCCESS;
}
