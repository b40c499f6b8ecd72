// EFI_SIMPLE_TEXT_INPUT_PROTOCOL: the console keyboard of the system table.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// ScanCode is SCAN_NULL for keys that have a character.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

inline constexpr UINT16 SCAN_NULL = 0x0000;
inline constexpr UINT16 SCAN_UP = 0x0001;
inline constexpr UINT16 SCAN_DOWN = 0x0002;
inline constexpr UINT16 SCAN_RIGHT = 0x0003;
inline constexpr UINT16 SCAN_LEFT = 0x0004;
inline constexpr UINT16 SCAN_HOME = 0x0005;
inline constexpr UINT16 SCAN_END = 0x0006;
inline constexpr UINT16 SCAN_ESC = 0x0017;

inline constexpr CHAR16 CHAR_NULL = 0x0000;
inline constexpr CHAR16 CHAR_BACKSPACE = 0x0008;
inline constexpr CHAR16 CHAR_TAB = 0x0009;
inline constexpr CHAR16 CHAR_LINEFEED = 0x000A;
inline constexpr CHAR16 CHAR_CARRIAGE_RETURN = 0x000D;

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
// EFI_NOT_READY when no key is waiting; WaitForKey is signalled when one is.
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);
