/*
 * Turns addresses, LUNs, ISIDs and byte strings into text and parses most of them back, keeping no
 * state between calls. Most formatters trust the caller to supply a buffer of the documented size;
 * BytesToHexText checks the size it is given. TextToLun and HexTextToBytes share HexDigitValue,
 * and LunToText builds on TrimChar. TextToIsid is the only function here that talks to the user.
 */
#include "iscsi/IscsiTextConversions.h"

#include "lib/base/ByteOrder.h"
#include "lib/base/Format.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"
#include "lib/ui/Popup.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

// Value of a hexadecimal digit of either case, or -1.
INT32 HexDigitValue(UINT32 Character) {
  if (Character >= '0' && Character <= '9') return INT32(Character - '0');
  if (Character >= 'A' && Character <= 'F') return INT32(Character - 'A' + 10);
  if (Character >= 'a' && Character <= 'f') return INT32(Character - 'a' + 10);
  return -1;
}

constexpr const CHAR16* kIsidLengthMessage = u"Error! Input is incorrect, please input 6 hex numbers!\n";

}  // namespace

VOID MacToPortName(const UINT8* Mac, UINTN MacSize, UINT16 VlanId, CHAR16* Text) {
  if (MacSize > PORT_NAME_MAC_BYTES) MacSize = PORT_NAME_MAC_BYTES;
  // The separator goes before each pair but the first, so nothing is ever
  // written past the name's own terminator.
  UINTN length = 0;
  Text[0] = 0;
  for (UINTN i = 0; i < MacSize; ++i) {
    // Four units hold "-", two digits and the terminator. Each call starts on the previous
    // terminator, so six bytes give 17 units of text.
    length += FormatWide(Text + length, 4 * sizeof(CHAR16), i == 0 ? u"%02X" : u"-%02X", UINT32(Mac[i]));
  }
  if (VlanId != 0) {
    (void)FormatWide(Text + length, 6 * sizeof(CHAR16), u"\\%04x", UINT32(VlanId));
  }
}

VOID TrimChar(CHAR16* Text, CHAR16 Char) {
  if (Text == nullptr || Text[0] == 0) return;
  UINTN start = 0;
  while (Text[start] != 0 && Text[start] == Char) ++start;
  UINTN length = WideStrLength(Text + start);
  // The two ranges can overlap, so the copy must tolerate that. A text made up only of Char moves
  // just its terminator and becomes empty.
  CopyBytes(Text, Text + start, (length + 1) * sizeof(CHAR16));
  while (length > 0 && Text[length - 1] == Char) Text[--length] = 0;
}

VOID LunToText(const UINT8 Lun[8], CHAR16* Text) {
  Text[0] = 0;
  for (UINTN i = 0; i < 4; ++i) {
    UINT16 group = ReadBe16(Lun + 2 * i);
    // Trimming "0000-" would leave only "-", so a zero group gets its digit here.
    if (group == 0) {
      WideStrAppend(Text, u"0-");
      continue;
    }
    // The "-" after the digits keeps TrimChar from taking trailing zeros.
    CHAR16 piece[6];
    (void)FormatWide(piece, sizeof piece, u"%04x-", UINT32(group));
    TrimChar(piece, u'0');
    WideStrAppend(Text, piece);
  }
  UINTN length = WideStrLength(Text);
  Text[--length] = 0;
  // For 00 10 and six zero bytes, "10-0-0-0" shrinks to "10". The "-" test protects the final 0 of
  // "10", and the length test keeps the single "0" of LUN 0.
  while (length > 2 && Text[length - 2] == u'-' && Text[length - 1] == u'0') {
    length -= 2;
    Text[length] = 0;
  }
}

EFI_STATUS TextToLun(const CHAR8* Text, UINT8 Lun[8]) {
  if (Text == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  // Groups are collected here and stored only after the whole text has passed, so a refusal leaves
  // Lun unchanged.
  UINT16 groups[4] = {0, 0, 0, 0};
  UINTN index = 0;
  UINTN digits = 0;
  for (const CHAR8* p = Text; *p != '\0'; ++p) {
    INT32 digit = HexDigitValue(UINT8(*p));
    if (digit >= 0) {
      if (digits == 4) return EFI_INVALID_PARAMETER;
      groups[index] = UINT16((groups[index] << 4) | UINT32(digit));
      ++digits;
    } else if (*p == '-') {
      // A "-" needs a digit before it and a group after it, so "-1", "1--2" and a fourth "-" are
      // refused, while "1-" passes with digits at 0.
      if (digits == 0 || index == 3) return EFI_INVALID_PARAMETER;
      ++index;
      digits = 0;
    } else {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN i = 0; i < 4; ++i) WriteBe16(Lun + 2 * i, groups[i]);
  return EFI_SUCCESS;
}

EFI_STATUS IsidToText(const UINT8 Isid[6], CHAR16* Text) {
  if (Isid == nullptr || Text == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < 6; ++i) {
    (void)FormatWide(Text + 2 * i, 3 * sizeof(CHAR16), u"%02X", UINT32(Isid[i]));
  }
  return EFI_SUCCESS;
}

EFI_STATUS TextToIsid(const CHAR16* Text, UINT8 Isid[6]) {
  if (Text == nullptr || Isid == nullptr) return EFI_INVALID_PARAMETER;
  if (WideStrLength(Text) != 6) {
    EFI_INPUT_KEY key;
    ShowPopup(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &key, kIsidLengthMessage, nullptr);
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < 3; ++i) {
    // The pair is copied out to give it a terminator; otherwise the conversion would read on into
    // the following digits.
    const CHAR16 pair[3] = {Text[2 * i], Text[2 * i + 1], 0};
    Isid[3 + i] = UINT8(WideHexToUint64(pair));
  }
  return EFI_SUCCESS;
}

EFI_STATUS BytesToHexText(const UINT8* Bytes, UINTN Count, CHAR8* Text, UINTN* TextSize) {
  if (Bytes == nullptr || Count == 0 || Text == nullptr || TextSize == nullptr) return EFI_INVALID_PARAMETER;
  // A count whose text size would wrap around cannot be described.
  if (Count > (~UINTN(0) - 3) / 2) return EFI_INVALID_PARAMETER;
  UINTN needed = 2 * Count + 3;
  // The caller's size is read before it is overwritten, so a call that is refused as too small
  // still reports the size for a retry.
  UINTN given = *TextSize;
  *TextSize = needed;
  if (given < needed) return EFI_BUFFER_TOO_SMALL;
  Text[0] = '0';
  Text[1] = 'x';
  for (UINTN i = 0; i < Count; ++i) {
    (void)FormatAscii(Text + 2 + 2 * i, 3, "%02X", UINT32(Bytes[i]));
  }
  return EFI_SUCCESS;
}

EFI_STATUS HexTextToBytes(UINT8* Bytes, UINTN* Count, const CHAR8* Text) {
  const CHAR8* p = Text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  UINTN capacity = *Count;
  UINTN digits = 0;
  for (; HexDigitValue(UINT8(*p)) >= 0; ++p, ++digits) {
    UINTN byte = digits / 2;
    // Digits beyond the capacity are still counted, so the size check after the loop sees the full
    // need.
    if (byte >= capacity) continue;
    UINT8 digit = UINT8(HexDigitValue(UINT8(*p)));
    // The first digit is stored alone and moves up only when a second one arrives, so ABC gives AB
    // and then 0C.
    Bytes[byte] = (digits % 2 == 0) ? digit : UINT8((Bytes[byte] << 4) | digit);
  }
  UINTN needed = digits / 2 + digits % 2;
  if (needed > capacity) return EFI_BUFFER_TOO_SMALL;
  *Count = needed;
  return EFI_SUCCESS;
}

VOID AsciiToWide(const CHAR8* Ascii, CHAR16* Text) {
  UINTN i = 0;
  do {
    // Going through UINT8 keeps byte 0xE9 at 0x00E9; a signed CHAR8 would otherwise extend to
    // 0xFFE9.
    Text[i] = CHAR16(UINT8(Ascii[i]));
  } while (Ascii[i++] != '\0');
}

VOID WideToAscii(const CHAR16* Text, CHAR8* Ascii) {
  UINTN i = 0;
  do {
    Ascii[i] = Text[i] <= 0xFF ? CHAR8(Text[i]) : '?';
  } while (Text[i++] != 0);
}
