/*
 * Declares the table through which UEFI firmware matches drivers with controllers. Supported
 * probes whether the driver can manage a controller, Start attaches it after a successful probe,
 * and Stop undoes that.
 */
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};

struct EFI_DRIVER_BINDING_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                         EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                     EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
/* ChildHandleBuffer holds NumberOfChildren handles to detach; a count of zero asks the driver to
   let go of the controller itself. */
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                    EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                                                    EFI_HANDLE* ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  /* Ranks drivers that support the same controller, the higher value being tried first. Four bytes
     of padding follow, so ImageHandle sits at 32. */
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);
