// The Ip4NicConfig driver binding. Until the port lifecycle exists the driver
// claims no controller.
#include "ip4config/Ip4ConfigDriver.h"

constinit EFI_DRIVER_BINDING_PROTOCOL Ip4ConfigDriverBinding = {
    .Supported = Ip4ConfigBindingSupported,
    .Start = Ip4ConfigBindingStart,
    .Stop = Ip4ConfigBindingStop,
    .Version = IP4_CONFIG_DRIVER_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

EFI_STATUS EFIAPI Ip4ConfigBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                       EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)This;
  (void)ControllerHandle;
  (void)RemainingDevicePath;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip4ConfigBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)This;
  (void)ControllerHandle;
  (void)RemainingDevicePath;
  return EFI_UNSUPPORTED;
}

// Nothing is ever started, so nothing is held for any controller.
EFI_STATUS EFIAPI Ip4ConfigBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                  UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  (void)This;
  (void)ControllerHandle;
  (void)NumberOfChildren;
  (void)ChildHandleBuffer;
  return EFI_SUCCESS;
}
