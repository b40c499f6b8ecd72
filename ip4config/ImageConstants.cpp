// Build-time constants of the Ip4NicConfig image and its entry point.
#include "lib/driver/DriverEntry.h"

constinit const DRIVER_IMAGE_CONSTANTS DriverImageConstants = {
    .RequiredFirmwareRevision = 0,
    .ImageHasUnload = TRUE,
    .ComponentNameDisabled = TRUE,
    .ComponentName2Disabled = TRUE,
    .LocateDeferredCall = TRUE,
};

DRIVER_IMAGE_ENTRY_POINT
