// The hosted console: the system table's ConOut and ConIn.
//
// ConOut is a screen of cells, each holding one glyph and the attribute it
// was written with. The modes are those QueryMode answers for: mode 0 is
// always 80 x 25, mode 1 (80 x 50) may be absent (QueryMode and SetMode then
// answer EFI_UNSUPPORTED for it while later modes still exist), and any mode
// after it is the device's own. OutputString writes at the cursor and moves
// it; it wraps at the right edge and scrolls at the bottom, takes backspace,
// line feed and carriage return as cursor moves, and honours the glyph-width
// markers (0xFFF0 narrow, 0xFFF1 wide: a wide glyph fills two cells).
// Surrogate code units and the non-characters 0xFFFE and 0xFFFF have no
// glyph: OutputString skips them and answers EFI_WARN_UNKNOWN_GLYPH, and
// TestString answers EFI_UNSUPPORTED for a string holding one.
//
// ConIn hands out the keys a test queues, in order; a ReadKeyStroke that
// finds none lets the platform idle once, as polling a keyboard takes time,
// so a caller that can only poll (above TPL_APPLICATION) still sees timers
// fire and keys arrive. Its WaitForKey event
// is a wait event whose check signals it exactly when a key is queued, so a
// WaitForEvent with nothing queued and nothing that could queue a key ends
// with the event system's "can never end" answer instead of hanging.
//
// Tests read the screen back cell by cell and can make the device fail or
// lose its cursor control to see how callers cope.
#pragma once
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace hosted {

struct ConsoleCell {
  CHAR16 glyph = u' ';
  UINT8 attribute = 0;
  bool wideTail = false;  // the right half of the wide glyph in the cell before
};

class Console {
 public:
  // Attribute after a reset: light grey on black.
  static constexpr UINT8 kDefaultAttribute = 0x07;

  explicit Console(Platform& platform);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out() { return &out_; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* In() { return &in_; }
  const SIMPLE_TEXT_OUTPUT_MODE& Mode() const { return mode_; }

  // Screen of the current mode.
  UINTN Columns() const { return columns_; }
  UINTN Rows() const { return rows_; }
  const ConsoleCell& Cell(UINTN column, UINTN row) const;
  // The glyphs of `cells` cells from (column, row) on that row; the right
  // half of a wide glyph adds nothing.
  std::u16string Text(UINTN column, UINTN row, UINTN cells) const;
  std::u16string RowText(UINTN row) const { return Text(0, row, columns_); }
  // The whole screen as UTF-8 lines, for failure messages.
  std::string Dump() const;

  // Replaces the mode list and switches to mode 0, which must be 80 x 25
  // for a console that keeps to the rules; a {0, 0} entry is a mode the
  // device does not have.
  void SetModes(std::vector<std::pair<UINTN, UINTN>> modes);
  // Every service answers EFI_DEVICE_ERROR and changes nothing.
  void SetDeviceError(bool failing) { deviceError_ = failing; }
  // EnableCursor answers EFI_UNSUPPORTED.
  void SetCursorControl(bool supported) { cursorControl_ = supported; }
  // Echoes output to a real terminal (ANSI cursor moves and colours).
  void SetMirror(std::FILE* terminal) { mirror_ = terminal; }

  void QueueKey(EFI_INPUT_KEY key) { keys_.push_back(key); }
  void QueueKey(CHAR16 unicodeChar) { keys_.push_back({SCAN_NULL, unicodeChar}); }
  std::size_t QueuedKeys() const { return keys_.size(); }

  // The live console behind an interface pointer; null for anything else.
  static Console* FromOut(const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  static Console* FromIn(const EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This);

 private:
  friend struct ConsoleServices;

  bool ModeExists(UINTN mode) const;
  void SwitchMode(UINTN mode);
  void Clear();
  void ScrollUp();
  void NewLine();
  void Put(CHAR16 glyph, bool wide);
  void Blank(UINTN column, UINTN row);
  EFI_STATUS Output(const CHAR16* string);
  void MirrorScreen() const;

  Platform& platform_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in_{};
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  std::vector<std::pair<UINTN, UINTN>> modes_;
  UINTN columns_ = 0;
  UINTN rows_ = 0;
  std::vector<ConsoleCell> cells_;  // row by row
  std::deque<EFI_INPUT_KEY> keys_;
  bool deviceError_ = false;
  bool cursorControl_ = true;
  std::FILE* mirror_ = nullptr;
};

}  // namespace hosted
