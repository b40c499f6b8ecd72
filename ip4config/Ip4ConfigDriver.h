// The static driver-model objects of Ip4NicConfig: its binding and its component
// names.
#pragma once
#include "lib/driver/DriverModel.h"
#include "lib/driver/DriverNameInstance.h"

inline constexpr UINT32 IP4_CONFIG_DRIVER_VERSION = 0x0A;

extern EFI_DRIVER_BINDING_PROTOCOL Ip4ConfigDriverBinding;
extern DRIVER_NAME_INSTANCE Ip4ConfigComponentName;   // "eng"
extern DRIVER_NAME_INSTANCE Ip4ConfigComponentName2;  // "en"
// The table ends with an entry of two null pointers, which marks its end, since no count is
// declared here. Keep that entry last when adding languages.
extern const COMPONENT_NAME_ENTRY Ip4ConfigDriverNameTable[];

EFI_STATUS EFIAPI Ip4ConfigBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                       EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Ip4ConfigBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Ip4ConfigBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                  UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);
