/*
 * Starts and unloads a driver image around the driver's own entry. RunImageEntry checks the
 * firmware revision, fills the library globals, hooks the unload routine into the loaded image
 * record and then calls DriverEntry; the firmware later reaches DriverUnload through that hook.
 * The order matters: boot services must be stored before a protocol is located, and a refused
 * revision must return before a global is written.
 */
#include "lib/driver/DriverEntry.h"

#include "lib/driver/LibGlobals.h"
#include "uefi/protocol/DeferredCall.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiFont.h"
#include "uefi/protocol/HiiImage.h"
#include "uefi/protocol/HiiString.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

// Holds the address, not a copy, so the constants must outlive their use through
// ActiveImageConstants; null until RunLibraryConstructors runs.
constinit const DRIVER_IMAGE_CONSTANTS* gActiveConstants = nullptr;

// Every constructor reports success; the status is kept so the list reads
// as the firmware's constructor list does.
EFI_STATUS StoreImageGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibImageHandle = ImageHandle;
  LibSystemTable = SystemTable;
  LibBootServices = SystemTable->BootServices;
  return EFI_SUCCESS;
}

EFI_STATUS StoreRuntimeServices(EFI_SYSTEM_TABLE* SystemTable) {
  LibRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

// Goes through LibBootServices, so it works only after StoreImageGlobals. A failed call counts as
// null, whatever it left in the out pointer.
template <typename T>
VOID LocateOrNull(const EFI_GUID& Guid, T** Out) {
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&Guid, nullptr, &interface))) interface = nullptr;
  *Out = static_cast<T*>(interface);
}

// A missing HII protocol leaves its pointer null; the HII helpers check.
EFI_STATUS LocateHiiProtocols() {
  LocateOrNull(EFI_HII_STRING_PROTOCOL_GUID, &LibHiiString);
  LocateOrNull(EFI_HII_DATABASE_PROTOCOL_GUID, &LibHiiDatabase);
  LocateOrNull(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &LibHiiConfigRouting);
  LocateOrNull(EFI_HII_FONT_PROTOCOL_GUID, &LibHiiFont);
  LocateOrNull(EFI_HII_IMAGE_PROTOCOL_GUID, &LibHiiImage);
  return EFI_SUCCESS;
}

EFI_STATUS EmptyConstructor() { return EFI_SUCCESS; }

EFI_STATUS LocateDeferredCallService() {
  LocateOrNull(DEFERRED_CALL_PROTOCOL_GUID, &LibDpc);
  return EFI_SUCCESS;
}

// There are no library destructors; the call marks where they would run.
VOID RunLibraryDestructors() {}

}  // namespace

const DRIVER_IMAGE_CONSTANTS* ActiveImageConstants() { return gActiveConstants; }

VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                            const DRIVER_IMAGE_CONSTANTS& Constants) {
  gActiveConstants = &Constants;
  (void)StoreImageGlobals(ImageHandle, SystemTable);
  (void)StoreRuntimeServices(SystemTable);
  (void)LocateHiiProtocols();
  (void)EmptyConstructor();
  // Without the flag LibDpc keeps the value it had; it is not cleared.
  if (Constants.LocateDeferredCall) (void)LocateDeferredCallService();
}

EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                         const DRIVER_IMAGE_CONSTANTS& Constants) {
  // A required revision of 0 switches the check off, and an equal revision passes.
  if (Constants.RequiredFirmwareRevision != 0 && SystemTable->Hdr.Revision < Constants.RequiredFirmwareRevision)
    return EFI_INCOMPATIBLE_VERSION;

  RunLibraryConstructors(ImageHandle, SystemTable, Constants);

  if (Constants.ImageHasUnload) {
    VOID* interface = nullptr;
    // A failure here is not passed on: the driver still starts, only without an unload hook.
    EFI_STATUS status = LibBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    // Storing through a pointer that a failed lookup left behind would
    // write into unknown memory.
    if (!EFI_ERROR(status) && interface != nullptr)
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface)->Unload = DriverImageUnload;
  }

  EFI_STATUS status = DriverEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(status)) RunLibraryDestructors();
  return status;
}

EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS status = DriverUnload(ImageHandle);
  // A driver that refuses to unload is still in use, so its error goes back before the library is
  // torn down.
  if (EFI_ERROR(status)) return status;
  RunLibraryDestructors();
  return status;
}
