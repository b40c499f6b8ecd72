// Formatted printing into caller buffers.
//
// BufferSize is in bytes. At most BufferSize / character size - 1 characters
// are written, then a terminator; output that does not fit is cut off, and
// the result is the number of characters actually written (terminator
// excluded). A buffer smaller than one character is left untouched.
//
// Line feeds in the format become "\r\n" (so do "\n\r" and "\r\n"); a lone
// "\r" stays as it is. Conversions are
//   % [flags] [width] [.precision] [l|L] type
// flags: "-" left-justify, "+" or " " before non-negative numbers (so before
// every hexadecimal one), "," group decimal digits by three (no zero padding
// then), "0" pad numbers with zeros
// (not with a precision, which for numbers is the minimum digit count and for
// strings the maximum length). Width and precision may be "*", taken from
// the next argument as a UINTN. "l" or "L" makes a number argument 64-bit,
// otherwise it is 32-bit.
// types: "a" ASCII string; "s", "S" UTF-16 string; "c" one UTF-16 character
// (passed as an int); "d" signed decimal; "x" hexadecimal with upper-case
// digits; "X" the same, zero-padded to the width; "p" a pointer in
// hexadecimal; "g" an EFI_GUID*; "t" an EFI_TIME* as "MM/DD/YYYY  HH:MM";
// "r" an EFI_STATUS by its name, or in hexadecimal when it has none. Any
// other character after "%" is written as it is ("%%" gives "%"). Null
// pointers print "<null string>", "<null guid>" or "<null time>".
// In ASCII output a UTF-16 code unit above 0x7F is written as "?".
#pragma once
#include "uefi/Base.h"
#include "uefi/Status.h"

UINTN FormatWide(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...);
UINTN FormatAscii(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...);
UINTN FormatWideV(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, __builtin_va_list Args);
UINTN FormatAsciiV(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, __builtin_va_list Args);

// NumberToWide flags; other bits are ignored.
inline constexpr UINTN NUMBER_HEX = 0x80;         // upper-case hexadecimal, value taken as unsigned
inline constexpr UINTN NUMBER_ZERO_PAD = 0x20;    // leading zeros up to the width
inline constexpr UINTN NUMBER_GROUP_COMMA = 0x08; // decimal digits in groups of three

// Most characters NumberToWide writes before its terminator; a wider width
// is taken as this one, so a buffer of NUMBER_TEXT_MAX + 1 characters always
// suffices.
inline constexpr UINTN NUMBER_TEXT_MAX = 37;

// Writes Value and a terminator; returns the characters before the
// terminator. A negative decimal is "-" and its magnitude, and the sign
// counts against the width. Width 0, or the comma flag, turns zero padding
// off. Without zero padding nothing is padded.
UINTN NumberToWide(CHAR16* Buffer, UINTN Flags, INT64 Value, UINTN Width);

// The UEFI name of a status ("EFI_NOT_FOUND"), or null when it has none.
const CHAR8* StatusName(EFI_STATUS Status);
