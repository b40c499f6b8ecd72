// A small driver image for the image loader's tests. At entry it reads its
// orders from a control protocol that the test installs, and publishes a
// probe on its image handle that shows the state of this one instance:
// two loads of the same file must not share it.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID PROBE_IMAGE_CONTROL_GUID = {
    0x6d1f0c6e, 0x59a2, 0x4c1b, {0x9e, 0x27, 0x31, 0x5b, 0x0a, 0x8c, 0x44, 0x17}};
inline constexpr EFI_GUID PROBE_IMAGE_PROBE_GUID = {
    0x2b7e4a90, 0x1c3d, 0x4f85, {0xa6, 0x0e, 0x93, 0xd2, 0x7c, 0x61, 0x5e, 0x08}};

struct PROBE_IMAGE_CONTROL {
  EFI_STATUS EntryStatus;   // what the driver's entry returns
  EFI_STATUS UnloadStatus;  // what its unload returns
  BOOLEAN DropUnload;       // clear the loaded image's Unload member at entry
  BOOLEAN OpenControl;      // open the control protocol BY_DRIVER and keep it open
  BOOLEAN LeaveProbe;       // keep the probe installed when unloading
};

struct PROBE_IMAGE_PROBE {
  UINT32 EntryCount;            // entries of this instance
  UINT32 UnloadCount;           // unload calls of this instance
  EFI_HANDLE LibraryImageHandle;  // the image handle this instance's library stored
};
