// Entry and unload of VlanConfigUi.
#include "vlanconfig/VlanConfigDriver.h"

#include "lib/driver/DriverEntry.h"

// ImageHandle is passed twice: as the image, and as the handle that receives the binding, so the
// binding gets no handle of its own.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return InstallBindingAndNames(ImageHandle, SystemTable, &VlanConfigDriverBinding, ImageHandle,
                                &VlanConfigComponentName.Protocol, &VlanConfigComponentName2.Protocol);
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) { return UnloadAllBindingsOfImage(ImageHandle); }
