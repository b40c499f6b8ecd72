// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: the text console of the system table,
// every member in slot order, with the attribute and box-drawing values a
// message box uses.
#pragma once
#include "uefi/SystemTable.h"

// Console output runs through a table of function pointers that each take the table itself as
// This, with a pointer to a separate state record in the last slot. A caller combines a foreground
// and a background value into one attribute for SetAttribute, then places the cursor and writes
// CHAR16 strings. The firmware fills these records by binary layout, so the asserts pin sizes and
// offsets, and a reordered or resized member stops the build instead of calling the wrong slot.
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
// Five INT32 members end at byte 20, where the BOOLEAN sits; three bytes of tail padding bring the
// record to 24.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);
static_assert(__builtin_offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20);

// Foreground colours (low nibble) and background colours (bits 4-6).
inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_BLUE = 0x01;
inline constexpr UINTN EFI_GREEN = 0x02;
inline constexpr UINTN EFI_CYAN = 0x03;
inline constexpr UINTN EFI_RED = 0x04;
inline constexpr UINTN EFI_MAGENTA = 0x05;
inline constexpr UINTN EFI_BROWN = 0x06;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
// The intensity bit on its own, which is why it equals EFI_DARKGRAY (bright black). Added to a
// base colour it gives the light one: EFI_BLUE | EFI_BRIGHT is 0x09, EFI_LIGHTBLUE.
inline constexpr UINTN EFI_BRIGHT = 0x08;
inline constexpr UINTN EFI_DARKGRAY = 0x08;
inline constexpr UINTN EFI_LIGHTBLUE = 0x09;
inline constexpr UINTN EFI_LIGHTGREEN = 0x0A;
inline constexpr UINTN EFI_LIGHTCYAN = 0x0B;
inline constexpr UINTN EFI_LIGHTRED = 0x0C;
inline constexpr UINTN EFI_LIGHTMAGENTA = 0x0D;
inline constexpr UINTN EFI_YELLOW = 0x0E;
inline constexpr UINTN EFI_WHITE = 0x0F;

// Already shifted into place, so these are ORed with a foreground directly. Passed to
// EFI_TEXT_ATTR they would be shifted twice, 0x10 becoming 0x100.
inline constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;
inline constexpr UINTN EFI_BACKGROUND_BLUE = 0x10;
inline constexpr UINTN EFI_BACKGROUND_GREEN = 0x20;
inline constexpr UINTN EFI_BACKGROUND_CYAN = 0x30;
inline constexpr UINTN EFI_BACKGROUND_RED = 0x40;
inline constexpr UINTN EFI_BACKGROUND_MAGENTA = 0x50;
inline constexpr UINTN EFI_BACKGROUND_BROWN = 0x60;
inline constexpr UINTN EFI_BACKGROUND_LIGHTGRAY = 0x70;

// Takes the unshifted colour names for both arguments: EFI_WHITE on EFI_RED gives 0x0F | 0x40 =
// 0x4F. Nothing is masked, so a Background above 7 spills past bit 6.
constexpr UINTN EFI_TEXT_ATTR(UINTN Foreground, UINTN Background) { return Foreground | (Background << 4); }
static_assert((EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE) == 0x17 && EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE) == 0x17);

// Box-drawing characters.
inline constexpr CHAR16 BOXDRAW_HORIZONTAL = 0x2500;
inline constexpr CHAR16 BOXDRAW_VERTICAL = 0x2502;
// The corner names tell where the arms point, not where the corner sits: down and right is the top
// left corner of a box.
inline constexpr CHAR16 BOXDRAW_DOWN_RIGHT = 0x250C;
inline constexpr CHAR16 BOXDRAW_DOWN_LEFT = 0x2510;
inline constexpr CHAR16 BOXDRAW_UP_RIGHT = 0x2514;
inline constexpr CHAR16 BOXDRAW_UP_LEFT = 0x2518;

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber,
                                                UINTN* Columns, UINTN* Rows);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column,
                                                         UINTN Row);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
// Slots are 8 bytes wide, so the sixth member starts at 5 * 8 = 40.
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 56);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);
