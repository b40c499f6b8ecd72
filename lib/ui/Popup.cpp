#include "lib/ui/Popup.h"

#include "lib/base/Pool.h"
#include "lib/driver/LibGlobals.h"
#include "uefi/protocol/SimpleTextOut.h"

UINTN DisplayWidth(const CHAR16* String, BOOLEAN LimitLength, UINTN ColumnLimit, UINTN* CharacterCount) {
  if (String == nullptr) {
    if (LimitLength && CharacterCount != nullptr) *CharacterCount = 0;
    return 0;
  }
  UINTN total = 0;
  UINTN glyphWidth = 1;
  UINTN index = 0;
  for (; String[index] != 0; ++index) {
    CHAR16 c = String[index];
    if (c == NARROW_CHAR || c == WIDE_CHAR) {
      glyphWidth = c == WIDE_CHAR ? 2 : 1;
      continue;
    }
    total += glyphWidth;
    if (LimitLength && total > ColumnLimit) {
      if (CharacterCount != nullptr) *CharacterCount = index;
      return total;
    }
  }
  if (LimitLength && CharacterCount != nullptr) *CharacterCount = index;
  return total;
}

namespace {

// The line cut to fit Columns: the characters that fit, less three, and
// "...". Null when the copy cannot be had.
CHAR16* ShortenedLine(const CHAR16* Line, UINTN Columns) {
  UINTN fits = 0;
  (void)DisplayWidth(Line, TRUE, Columns, &fits);
  UINTN keep = fits > 3 ? fits - 3 : 0;
  CHAR16* text = static_cast<CHAR16*>(PoolAllocate((keep + 4) * sizeof(CHAR16)));
  if (text == nullptr) return nullptr;
  for (;;) {
    for (UINTN i = 0; i < keep; ++i) text[i] = Line[i];
    for (UINTN i = 0; i < 3; ++i) text[keep + i] = u'.';
    text[keep + 3] = 0;
    // The three characters dropped may be width markers or narrow glyphs
    // while the dots come out wide, or the box be narrower than the dots:
    // never let the text run over the frame.
    if (DisplayWidth(text, FALSE, 0, nullptr) <= Columns) return text;
    if (keep == 0) {
      UINTN dots = Columns < 3 ? Columns : 3;
      text[dots] = 0;
      return text;
    }
    --keep;
  }
}

VOID DrawBox(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out, UINTN Columns, UINTN Rows, UINTN TextWidth, UINTN LineCount,
             __builtin_va_list Lines) {
  // Leave room for the frame and a row below it; the box then always fits.
  if (Rows < 3 || Columns < 2) return;
  UINTN usableRows = Rows - 3;
  UINTN usableColumns = Columns - 2;
  UINTN shown = LineCount < usableRows ? LineCount : usableRows;
  UINTN boxWidth = TextWidth < usableColumns ? TextWidth : usableColumns;

  CHAR16* edge = static_cast<CHAR16*>(PoolAllocateZeroed((boxWidth + 3) * sizeof(CHAR16)));
  if (edge == nullptr) return;
  UINTN row = (usableRows - shown) / 2;
  UINTN column = (usableColumns - boxWidth) / 2;

  edge[0] = BOXDRAW_DOWN_RIGHT;
  for (UINTN i = 1; i <= boxWidth; ++i) edge[i] = BOXDRAW_HORIZONTAL;
  edge[boxWidth + 1] = BOXDRAW_DOWN_LEFT;
  (void)Out->SetCursorPosition(Out, column, row);
  (void)Out->OutputString(Out, edge);

  for (UINTN n = 0; n < shown; ++n) {
    const CHAR16* line = __builtin_va_arg(Lines, const CHAR16*);
    UINTN lineRow = row + 1 + n;
    edge[0] = BOXDRAW_VERTICAL;
    for (UINTN i = 1; i <= boxWidth; ++i) edge[i] = u' ';
    edge[boxWidth + 1] = BOXDRAW_VERTICAL;
    (void)Out->SetCursorPosition(Out, column, lineRow);
    (void)Out->OutputString(Out, edge);

    UINTN width = DisplayWidth(line, FALSE, 0, nullptr);
    if (width <= boxWidth) {
      (void)Out->SetCursorPosition(Out, column + 1 + (boxWidth - width) / 2, lineRow);
      (void)Out->OutputString(Out, line);
    } else {
      CHAR16* shortened = ShortenedLine(line, boxWidth);
      if (shortened != nullptr) {
        (void)Out->SetCursorPosition(Out, column + 1, lineRow);
        (void)Out->OutputString(Out, shortened);
        PoolFree(shortened);
      }
    }
  }

  edge[0] = BOXDRAW_UP_RIGHT;
  for (UINTN i = 1; i <= boxWidth; ++i) edge[i] = BOXDRAW_HORIZONTAL;
  edge[boxWidth + 1] = BOXDRAW_UP_LEFT;
  (void)Out->SetCursorPosition(Out, column, row + 1 + shown);
  (void)Out->OutputString(Out, edge);
  PoolFree(edge);
}

VOID ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* In, EFI_INPUT_KEY* Key) {
  if (In != nullptr && LibBootServices != nullptr) {
    for (;;) {
      EFI_STATUS status = In->ReadKeyStroke(In, Key);
      if (status == EFI_SUCCESS) return;
      // A failing keyboard will not start working because it is asked again.
      if (status != EFI_NOT_READY) break;
      // Above TPL_APPLICATION the wait is refused, but the keyboard can still
      // be polled; any other failure means the wait can never end.
      UINTN index = 0;
      status = LibBootServices->WaitForEvent(1, &In->WaitForKey, &index);
      if (status != EFI_SUCCESS && status != EFI_UNSUPPORTED) break;
    }
  }
  Key->ScanCode = SCAN_NULL;
  Key->UnicodeChar = CHAR_NULL;
}

}  // namespace

VOID ShowPopup(UINTN Attribute, EFI_INPUT_KEY* Key, ...) {
  UINTN lineCount = 0;
  UINTN textWidth = 0;
  __builtin_va_list lines;
  __builtin_va_start(lines, Key);
  for (const CHAR16* line = __builtin_va_arg(lines, const CHAR16*); line != nullptr;
       line = __builtin_va_arg(lines, const CHAR16*)) {
    ++lineCount;
    UINTN width = DisplayWidth(line, FALSE, 0, nullptr);
    if (width > textWidth) textWidth = width;
  }
  __builtin_va_end(lines);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = LibSystemTable != nullptr ? LibSystemTable->ConOut : nullptr;
  if (out != nullptr && out->Mode != nullptr) {
    const SIMPLE_TEXT_OUTPUT_MODE saved = *out->Mode;
    UINTN columns = 0;
    UINTN rows = 0;
    // A console that cannot say its size gets no box rather than one drawn
    // from whatever the failed call left in columns and rows.
    if (EFI_ERROR(out->QueryMode(out, static_cast<UINTN>(saved.Mode), &columns, &rows))) columns = rows = 0;
    (void)out->EnableCursor(out, FALSE);
    (void)out->SetAttribute(out, Attribute);

    __builtin_va_start(lines, Key);
    DrawBox(out, columns, rows, textWidth, lineCount, lines);
    __builtin_va_end(lines);

    (void)out->EnableCursor(out, saved.CursorVisible);
    (void)out->SetCursorPosition(out, static_cast<UINTN>(saved.CursorColumn), static_cast<UINTN>(saved.CursorRow));
    (void)out->SetAttribute(out, static_cast<UINTN>(saved.Attribute));
  }

  if (Key != nullptr) ReadKey(LibSystemTable != nullptr ? LibSystemTable->ConIn : nullptr, Key);
}
