// The iSCSI driver binding. Until the port lifecycle exists the driver
// claims no controller.
#include "iscsi/IscsiDriver.h"

constinit EFI_DRIVER_BINDING_PROTOCOL IscsiDriverBinding = {
    .Supported = IscsiBindingSupported,
    .Start = IscsiBindingStart,
    .Stop = IscsiBindingStop,
    .Version = ISCSI_DRIVER_VERSION,
    .ImageHandle = nullptr,
    .DriverBindingHandle = nullptr,
};

EFI_STATUS EFIAPI IscsiBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)This;
  (void)ControllerHandle;
  (void)RemainingDevicePath;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI IscsiBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)This;
  (void)ControllerHandle;
  (void)RemainingDevicePath;
  return EFI_UNSUPPORTED;
}

// Nothing is ever started, so nothing is held for any controller.
EFI_STATUS EFIAPI IscsiBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                   UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  (void)This;
  (void)ControllerHandle;
  (void)NumberOfChildren;
  (void)ChildHandleBuffer;
  return EFI_SUCCESS;
}
