/*
 * Gives the test program the driver entry points that the library calls, each handing its
 * arguments to a std::function the running test may set and returning that function's status.
 */
#include "lib/driver/DriverHooks_test.h"

#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"

namespace driver_hooks {

std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)> Entry;
std::function<EFI_STATUS(EFI_HANDLE)> Unload;

void Reset() {
  Entry = nullptr;
  Unload = nullptr;
  LibImageHandle = nullptr;
  LibSystemTable = nullptr;
  LibBootServices = nullptr;
  LibRuntimeServices = nullptr;
  LibHiiString = nullptr;
  LibHiiDatabase = nullptr;
  LibHiiConfigRouting = nullptr;
  LibHiiFont = nullptr;
  LibHiiImage = nullptr;
  LibDpc = nullptr;
}

}  // namespace driver_hooks

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // Calling an empty std::function throws, so an unset hook counts as a driver that succeeds.
  return driver_hooks::Entry ? driver_hooks::Entry(ImageHandle, SystemTable) : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  return driver_hooks::Unload ? driver_hooks::Unload(ImageHandle) : EFI_SUCCESS;
}
