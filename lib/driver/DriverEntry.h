// The image's entry and unload, the library constructors that run before the
// driver's own code, and the build-time constants of each image.
//
// A driver directory supplies DriverEntry and DriverUnload, and one
// ImageConstants.cpp that defines DriverImageConstants and expands
// DRIVER_IMAGE_ENTRY_POINT. The entry point is defined in the image's own
// objects rather than in the library archive: the hosted image keeps every
// archive symbol local, and the entry is the one symbol it must export.
#pragma once
#include "uefi/SystemTable.h"

struct DRIVER_IMAGE_CONSTANTS {
  UINT32 RequiredFirmwareRevision;  // minimum system-table revision; 0 = no check
  BOOLEAN ImageHasUnload;           // hook DriverImageUnload into the loaded image
  BOOLEAN ComponentNameDisabled;    // InstallBindingAndNames leaves the name protocol out
  BOOLEAN ComponentName2Disabled;   // ... and the name-2 protocol
  BOOLEAN LocateDeferredCall;       // run the fifth constructor (deferred-call service)
};

// Defined once per image, in its ImageConstants.cpp.
extern const DRIVER_IMAGE_CONSTANTS DriverImageConstants;

// Supplied by the driver.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle);

// The entry routine with the constants it runs under; DriverImageEntry is
// this with the image's own. The constants must outlive the image.
EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                         const DRIVER_IMAGE_CONSTANTS& Constants);
EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle);
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                            const DRIVER_IMAGE_CONSTANTS& Constants);

// The constants the running image was entered with; null before the entry.
const DRIVER_IMAGE_CONSTANTS* ActiveImageConstants();

#if defined(__ELF__)
#define DRIVER_IMAGE_EXPORT __attribute__((visibility("default")))
#else
#define DRIVER_IMAGE_EXPORT
#endif

extern "C" DRIVER_IMAGE_EXPORT EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle,
                                                                  EFI_SYSTEM_TABLE* SystemTable);

// The image's entry point, as its header registers it. The table of the
// driver's routines makes the object that holds the entry also need them,
// so whatever links the entry from an archive gets the driver's objects
// before the library's, whose entry code calls them.
#define DRIVER_IMAGE_ENTRY_POINT                                                                   \
  namespace {                                                                                      \
  struct DRIVER_ROUTINES {                                                                         \
    EFI_STATUS(EFIAPI* Entry)(EFI_HANDLE, EFI_SYSTEM_TABLE*);                                      \
    EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE);                                                        \
  };                                                                                               \
  __attribute__((used)) constinit const DRIVER_ROUTINES DriverRoutines = {DriverEntry, DriverUnload}; \
  }                                                                                                \
  extern "C" DRIVER_IMAGE_EXPORT EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle,        \
                                                                    EFI_SYSTEM_TABLE* SystemTable) { \
    return RunImageEntry(ImageHandle, SystemTable, DriverImageConstants);                          \
  }
