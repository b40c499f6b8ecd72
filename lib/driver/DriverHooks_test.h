// The lib test program stands in for a driver: its DriverEntry and
// DriverUnload forward to hooks that each test sets.
#pragma once
#include <functional>

#include "uefi/SystemTable.h"

namespace driver_hooks {

extern std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)> Entry;
extern std::function<EFI_STATUS(EFI_HANDLE)> Unload;

// Clears the hooks and every library global, so no test sees another's.
void Reset();

}  // namespace driver_hooks
