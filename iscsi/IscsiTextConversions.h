// Conversions between the stored fields of the iSCSI records and the texts
// of the form, the variable names, DHCP and CHAP. They are exact in what
// they accept: the form's validation messages rest on these rules. A
// parser that refuses its text leaves its output as it was.
#pragma once
#include "uefi/Status.h"

// Longest hardware address a port name is made of, and the units of the
// longest name: 32 digit pairs joined by "-", "\" and four digits, the
// terminator.
inline constexpr UINTN PORT_NAME_MAC_BYTES = 32;
inline constexpr UINTN PORT_NAME_UNITS = 3 * PORT_NAME_MAC_BYTES - 1 + 5 + 1;

// The name of a port's stored records: its address as upper-case digit
// pairs joined by "-" (00-1B-21-0A-BC-DE), then for a VLAN device "\" and
// the VLAN id as four upper-case digits (\0064). Bytes past
// PORT_NAME_MAC_BYTES are not used.
VOID MacToPortName(const UINT8* Mac, UINTN MacSize, UINT16 VlanId, CHAR16* Text);

// Units LunToText needs while it builds the text (the result itself is at
// most "FFFF-FFFF-FFFF-FFFF").
inline constexpr UINTN LUN_TEXT_UNITS = 21;

// The eight bytes as up to four "-"-joined groups of hexadecimal digits
// without leading zeros, each group two bytes most significant first;
// trailing zero groups are left out (00 10 00 .. 00 is "10", all zeros "0").
VOID LunToText(const UINT8 Lun[8], CHAR16* Text);
// Up to four groups of one to four hexadecimal digits (either case) joined
// by "-", one "-" allowed at the end of fewer than four groups; groups not
// given are 0 and the empty text is LUN 0. Takes back every LunToText text.
EFI_STATUS TextToLun(const CHAR8* Text, UINT8 Lun[8]);

// Removes every leading and trailing Char, in place.
VOID TrimChar(CHAR16* Text, CHAR16 Char);

// Units IsidToText writes: twelve digits and the terminator.
inline constexpr UINTN ISID_TEXT_UNITS = 13;

// Twelve upper-case hexadecimal digits; EFI_INVALID_PARAMETER for a null
// argument.
EFI_STATUS IsidToText(const UINT8 Isid[6], CHAR16* Text);
// The user's part of an ISID: exactly six characters, read as three digit
// pairs into bytes 3 to 5 (a pair with no leading digit is 0); bytes 0 to 2
// are kept. Any other length is shown to the user in a pop-up that waits
// for a key, and refused.
EFI_STATUS TextToIsid(const CHAR16* Text, UINT8 Isid[6]);

// "0x", two upper-case digits per byte, NUL: 2 * Count + 3 bytes, which are
// stored in *TextSize; EFI_BUFFER_TOO_SMALL when *TextSize was less.
EFI_STATUS BytesToHexText(const UINT8* Bytes, UINTN Count, CHAR8* Text, UINTN* TextSize);
// Reads an optional "0x" or "0X", then hexadecimal digits up to the first
// other character, two per byte, the first in the high nibble; an odd last
// digit is the whole last byte (ABC gives AB 0C). *Count is the capacity on
// entry and the bytes decoded on success. EFI_BUFFER_TOO_SMALL when the
// digits need more bytes: the bytes up to the capacity are written,
// nothing beyond, and *Count is left at the capacity.
EFI_STATUS HexTextToBytes(UINT8* Bytes, UINTN* Count, const CHAR8* Text);

// One unit per byte, terminator included; bytes above 0x7F keep their value
// (Latin-1), so WideToAscii gives them back.
VOID AsciiToWide(const CHAR8* Ascii, CHAR16* Text);
// One byte per unit, terminator included. Units up to 0xFF keep their value;
// a larger one becomes "?", never its low byte, which could end the text
// early (U+3000) or pass for an ASCII character (U+0131 for "1").
VOID WideToAscii(const CHAR16* Text, CHAR8* Ascii);
