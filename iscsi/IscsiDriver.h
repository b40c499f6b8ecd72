// The iSCSI driver's static driver-model objects: its binding and its
// component names.
#pragma once
#include "lib/driver/DriverModel.h"

inline constexpr UINT32 ISCSI_DRIVER_VERSION = 0x0A;

extern EFI_DRIVER_BINDING_PROTOCOL IscsiDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL IscsiComponentName;    // "eng"
extern EFI_COMPONENT_NAME2_PROTOCOL IscsiComponentName2;  // "en"
extern const COMPONENT_NAME_ENTRY IscsiDriverNameTable[];
extern const COMPONENT_NAME_ENTRY IscsiControllerNameTable[];

EFI_STATUS EFIAPI IscsiBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI IscsiBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI IscsiBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                   UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);
EFI_STATUS EFIAPI IscsiGetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                         EFI_HANDLE ChildHandle, const CHAR8* Language, CHAR16** ControllerName);

// The configuration form's side of the driver: the form set installed at
// entry and removed at unload, and each claimed port's entry in it.
EFI_STATUS InstallConfigForm();
VOID RemoveConfigForm(EFI_HANDLE DriverBindingHandle);
EFI_STATUS UpdatePortFormList(EFI_HANDLE DriverBindingHandle, EFI_HANDLE NicHandle, BOOLEAN Add);
