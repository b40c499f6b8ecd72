// The VlanConfigUi driver binding. Until the port lifecycle exists the driver
// claims no controller.
#include "vlanconfig/VlanConfigDriver.h"

constinit EFI_DRIVER_BINDING_PROTOCOL VlanConfigDriverBinding = {
    .Supported = VlanConfigBindingSupported,
    .Start = VlanConfigBindingStart,
    .Stop = VlanConfigBindingStop,
    .Version = VLAN_CONFIG_DRIVER_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

EFI_STATUS EFIAPI VlanConfigBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                       EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)This;
  (void)ControllerHandle;
  (void)RemainingDevicePath;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VlanConfigBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)This;
  (void)ControllerHandle;
  (void)RemainingDevicePath;
  return EFI_UNSUPPORTED;
}

// Nothing is ever started, so nothing is held for any controller.
EFI_STATUS EFIAPI VlanConfigBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                  UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  (void)This;
  (void)ControllerHandle;
  (void)NumberOfChildren;
  (void)ChildHandleBuffer;
  return EFI_SUCCESS;
}
