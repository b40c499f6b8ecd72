// Byte ranges, GUIDs and small value helpers on caller memory.
#pragma once
#include "uefi/Base.h"

VOID* ZeroBytes(VOID* Buffer, UINTN Length);
VOID* FillBytes(VOID* Buffer, UINTN Length, UINT8 Value);
// Correct for overlapping ranges in either direction.
VOID* CopyBytes(VOID* Destination, const VOID* Source, UINTN Length);
// Difference of the first differing bytes taken as unsigned; 0 when equal,
// when Length is 0 or when A and B are the same address.
INTN CompareBytes(const VOID* A, const VOID* B, UINTN Length);

// Both work byte by byte, so either GUID may sit at any address.
EFI_GUID* CopyGuidValue(EFI_GUID* Destination, const EFI_GUID* Source);
BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B);

// The byte that brings the sum of the range plus itself to 0 modulo 256.
UINT8 Checksum8(const VOID* Buffer, UINTN Length);
