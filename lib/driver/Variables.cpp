/*
 * Reads a variable in two calls: the first, with a size of 0, only learns the length, and the
 * second fills a pool buffer of that length.
 */
#include "lib/driver/Variables.h"

#include "lib/base/Pool.h"
#include "lib/driver/LibGlobals.h"

EFI_STATUS ReadVariableAlloc(const CHAR16* Name, const EFI_GUID* VendorGuid, VOID** Value, UINTN* Size) {
  *Value = nullptr;
  if (Size != nullptr) *Size = 0;

  UINTN dataSize = 0;
  EFI_STATUS status = LibRuntimeServices->GetVariable(Name, VendorGuid, nullptr, &dataSize, nullptr);
  // Only "too small" means there is data to fetch; other answers end the read with *Value still
  // null.
  if (status != EFI_BUFFER_TOO_SMALL) return status;

  VOID* buffer = PoolAllocate(dataSize);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  *Value = buffer;

  status = LibRuntimeServices->GetVariable(Name, VendorGuid, nullptr, &dataSize, buffer);
  if (EFI_ERROR(status)) {
    PoolFree(buffer);
    *Value = nullptr;
  }
  if (Size != nullptr) *Size = dataSize;
  return status;
}

EFI_STATUS ReadGlobalVariableAlloc(const CHAR16* Name, VOID** Value, UINTN* Size) {
  return ReadVariableAlloc(Name, &EFI_GLOBAL_VARIABLE, Value, Size);
}
