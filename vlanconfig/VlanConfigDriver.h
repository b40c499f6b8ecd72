// The static driver-model objects of VlanConfigUi: its binding and its component
// names.
#pragma once
#include "lib/driver/DriverModel.h"
#include "lib/driver/DriverNameInstance.h"

inline constexpr UINT32 VLAN_CONFIG_DRIVER_VERSION = 0x0A;

// Not const, because its two handle fields start null and are filled in when the image is entered.
extern EFI_DRIVER_BINDING_PROTOCOL VlanConfigDriverBinding;
extern DRIVER_NAME_INSTANCE VlanConfigComponentName;   // "eng"
extern DRIVER_NAME_INSTANCE VlanConfigComponentName2;  // "en"
// Both name instances read this one table, which ends with a null pair.
extern const COMPONENT_NAME_ENTRY VlanConfigDriverNameTable[];

// Opens the VLAN interface BY_DRIVER as a trial and closes it at once, so a successful answer
// leaves nothing held.
EFI_STATUS EFIAPI VlanConfigBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                       EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
// Returns EFI_ALREADY_STARTED when the controller already carries this driver's context.
EFI_STATUS EFIAPI VlanConfigBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI VlanConfigBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                  UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);
