// A driver's HII package list and the strings in it. Strings returned are
// new pool allocations the caller frees with PoolFree.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

// Registers one list of the given packages, each a pointer to a 32-bit
// little-endian length that counts itself followed by the package bytes
// (as a build tool emits them); the arguments end with a null. Null when
// there is nothing to register, a length is below 4, or the database
// refuses.
EFI_HII_HANDLE RegisterPackageList(const EFI_GUID* PackageListGuid, EFI_HANDLE DriverHandle, ...);
VOID UnregisterPackageList(EFI_HII_HANDLE HiiHandle);

// The ";"-separated languages of the list's strings, as new ASCII text.
CHAR8* GetSupportedLanguages(EFI_HII_HANDLE HiiHandle);
// The string in Language if the list has it, else in the platform
// language, else in the list's first language.
CHAR16* FetchPackageString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8* Language);
// Stores String under StringId (0: a new id) in every language of
// Languages (null: all of the list's); the id, or 0 on any failure.
EFI_STRING_ID StorePackageString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16* String,
                                 const CHAR8* Languages);
