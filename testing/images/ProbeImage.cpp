/*
 * Acts as a driver whose entry and unload do what a test tells them. DriverEntry looks up the
 * test's control, keeps the pointer in Control and publishes Probe on the image handle.
 * DriverUnload follows the same pointer, so the control must still be there at unload. The
 * counters live in the image's own data, which lets a test tell two loaded instances apart.
 */
#include "testing/images/ProbeImage.h"

#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"
#include "uefi/protocol/LoadedImage.h"

constinit const DRIVER_IMAGE_CONSTANTS DriverImageConstants = {
    .RequiredFirmwareRevision = 0,
    .ImageHasUnload = TRUE,
    .ComponentNameDisabled = TRUE,
    .ComponentName2Disabled = TRUE,
    .LocateDeferredCall = FALSE,
};

DRIVER_IMAGE_ENTRY_POINT

namespace {
constinit PROBE_IMAGE_PROBE Probe = {};
constinit PROBE_IMAGE_CONTROL* Control = nullptr;
}  // namespace

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  ++Probe.EntryCount;
  Probe.LibraryImageHandle = LibImageHandle;

  VOID* interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&PROBE_IMAGE_CONTROL_GUID, nullptr, &interface))) return EFI_NOT_FOUND;
  Control = static_cast<PROBE_IMAGE_CONTROL*>(interface);

  if (Control->OpenControl) {
    EFI_HANDLE controlHandle = nullptr;
    UINTN size = sizeof controlHandle;
    // size has room for one handle, so with the control on two handles LocateHandle fails and the
    // open is skipped.
    if (!EFI_ERROR(bs->LocateHandle(ByProtocol, &PROBE_IMAGE_CONTROL_GUID, nullptr, &size, &controlHandle)))
      (void)bs->OpenProtocol(controlHandle, &PROBE_IMAGE_CONTROL_GUID, &interface, ImageHandle, controlHandle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  if (Control->DropUnload &&
      !EFI_ERROR(bs->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface)))
    static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface)->Unload = nullptr;

  // A failure ordered here returns before the probe is installed, but the open and the cleared
  // Unload above have already taken effect.
  if (EFI_ERROR(Control->EntryStatus)) return Control->EntryStatus;
  return bs->InstallProtocolInterface(&ImageHandle, &PROBE_IMAGE_PROBE_GUID, EFI_NATIVE_INTERFACE, &Probe);
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  ++Probe.UnloadCount;
  if (EFI_ERROR(Control->UnloadStatus)) return Control->UnloadStatus;
  if (Control->LeaveProbe) return EFI_SUCCESS;
  return LibBootServices->UninstallProtocolInterface(ImageHandle, &PROBE_IMAGE_PROBE_GUID, &Probe);
}
