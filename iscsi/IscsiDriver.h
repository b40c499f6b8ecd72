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
