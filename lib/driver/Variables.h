// Reading a whole UEFI variable into a new pool buffer.
#pragma once
#include "uefi/SystemTable.h"

// *Value receives a new buffer the caller frees with PoolFree (null on any
// failure); Size is optional and receives the byte count the store reported,
// also when the second read fails. A missing variable gives EFI_NOT_FOUND.
EFI_STATUS ReadVariableAlloc(const CHAR16* Name, const EFI_GUID* VendorGuid, VOID** Value, UINTN* Size);
// The same under the EFI global variable GUID.
EFI_STATUS ReadGlobalVariableAlloc(const CHAR16* Name, VOID** Value, UINTN* Size);
