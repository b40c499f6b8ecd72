// A framed message box in the middle of the text console, for form
// callbacks that reject what the user typed.
#pragma once
#include "uefi/Base.h"
#include "uefi/protocol/SimpleTextIn.h"

// Glyph-width markers: the characters after them are one or two columns
// wide. The markers themselves take no column; text starts narrow.
inline constexpr CHAR16 NARROW_CHAR = 0xFFF0;
inline constexpr CHAR16 WIDE_CHAR = 0xFFF1;

// Columns that String takes on the screen (0 for null). With LimitLength
// set, the walk stops at the first character that would take the total past
// ColumnLimit: CharacterCount (when not null) gets the number of characters
// before it, markers included, and the result still counts that character.
// When everything fits, CharacterCount gets the string's length.
UINTN DisplayWidth(const CHAR16* String, BOOLEAN LimitLength, UINTN ColumnLimit, UINTN* CharacterCount);

// Draws the lines (UTF-16 strings, the list ended by nullptr) centred in a
// box of Attribute, then puts the console's cursor, its visibility and
// attribute back as they were; the box stays on the screen. Lines beyond
// what the screen holds are left out and a line wider than the screen ends
// in "...". With Key given, waits for a key and reads it into Key (above
// TPL_APPLICATION, where WaitForEvent is refused, by polling the keyboard);
// when no key can ever come (the keyboard fails, or the wait reports that
// nothing can end it) Key is returned as a null key rather than waiting for
// ever.
VOID ShowPopup(UINTN Attribute, EFI_INPUT_KEY* Key, ...);
