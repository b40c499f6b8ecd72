// Build-time constants of the VlanConfigUi image and its entry point.
#include "lib/driver/DriverEntry.h"

constinit const DRIVER_IMAGE_CONSTANTS DriverImageConstants = {
    .RequiredFirmwareRevision = 0,
    .ImageHasUnload = TRUE,
    .ComponentNameDisabled = TRUE,
    .ComponentName2Disabled = TRUE,
    .LocateDeferredCall = FALSE,
};

DRIVER_IMAGE_ENTRY_POINT
