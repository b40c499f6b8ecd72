// Entry and unload of Ip4NicConfig.
#include "ip4config/Ip4ConfigDriver.h"

#include "lib/driver/DriverEntry.h"

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return InstallBindingAndNames(ImageHandle, SystemTable, &Ip4ConfigDriverBinding, ImageHandle,
                                &Ip4ConfigComponentName.Protocol, &Ip4ConfigComponentName2.Protocol);
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) { return UnloadAllBindingsOfImage(ImageHandle); }
