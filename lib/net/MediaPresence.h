// Whether a cable is plugged into the port serving a handle. The port's
// simple network device belongs to another driver; the probe may have to
// cycle it through its states to get a fresh answer, and always hands it
// back in the state it found it in: stopped, started, or initialised with
// the same receive filters and multicast list.
#pragma once
#include "uefi/SystemTable.h"

// EFI_INVALID_PARAMETER: no simple network device serves Service.
// EFI_UNSUPPORTED: the device cannot report media (it is not touched).
// EFI_DEVICE_ERROR: the device is in no known state, or would not
// initialise.
EFI_STATUS ProbeMediaPresence(EFI_HANDLE Service, BOOLEAN* MediaPresent);
