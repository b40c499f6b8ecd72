// NUL-terminated UTF-16 and ASCII strings and the number parsers the drivers
// use. Destination sizes are the caller's business unless stated otherwise.
#pragma once
#include "uefi/Base.h"

UINTN WideStrLength(const CHAR16* String);
CHAR16* WideStrCopy(CHAR16* Destination, const CHAR16* Source);  // returns Destination
// Copies at most N characters and zero-fills the rest of the N positions.
// Like strncpy, no terminator is written beyond position N: a Source of N
// characters or more leaves Destination unterminated.
CHAR16* WideStrCopyN(CHAR16* Destination, const CHAR16* Source, UINTN N);
CHAR16* WideStrAppend(CHAR16* Destination, const CHAR16* Source);
// Appends at most N characters, zero-fills up to N and always terminates:
// Destination needs room for its own length + N + 1 characters.
CHAR16* WideStrAppendN(CHAR16* Destination, const CHAR16* Source, UINTN N);
// The first occurrence of Search in String, or null; an empty Search gives
// String itself.
const CHAR16* WideStrFind(const CHAR16* String, const CHAR16* Search);
CHAR16* WideStrFind(CHAR16* String, const CHAR16* Search);
// Difference of the first differing code units; 0 when equal.
INTN WideStrCompare(const CHAR16* A, const CHAR16* B);

UINTN AsciiStrLength(const CHAR8* String);
UINTN AsciiStrSize(const CHAR8* String);  // length + 1 for the terminator
CHAR8* AsciiStrCopy(CHAR8* Destination, const CHAR8* Source);
// Difference of the first differing characters taken as signed 8-bit values
// (on every target, whatever the signedness of char); 0 when equal.
INTN AsciiStrCompare(const CHAR8* A, const CHAR8* B);
INTN AsciiStrCompareN(const CHAR8* A, const CHAR8* B, UINTN N);  // 0 when N is 0

// Number parsers: leading blanks and tabs and leading zeros are skipped, then
// digits are taken up to the first other character; no digits gives 0. The
// hexadecimal ones accept a "0x" or "0X" prefix (an "x" that follows no "0"
// gives 0) and digits of either case. A value beyond 64 bits gives
// 0xFFFFFFFFFFFFFFFF, never a wrapped-around small number, so a caller's
// range check refuses it.
UINT64 WideHexToUint64(const CHAR16* String);
UINT64 AsciiHexToUint64(const CHAR8* String);
UINT64 AsciiDecimalToUint64(const CHAR8* String);
