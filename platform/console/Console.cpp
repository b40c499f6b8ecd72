/*
 * Emulates a UEFI text console in memory: firmware calls arrive through two protocol structures
 * whose function pointers lead to the static functions of ConsoleServices. Each of the services
 * maps its This pointer back to the live Console, checks its arguments, then the simulated device
 * failure, and only then touches state. Output feeds a string through Put, NewLine and ScrollUp
 * into a row-by-row cell array, while the cursor and attribute live in the mode record that
 * callers can read directly. Changed screens are redrawn on an optional terminal by MirrorScreen.
 * Input is a queue of keys, with a wait event whose notify function looks at that queue.
 */
#include "platform/console/Console.h"

#include <cstdlib>

#include "platform/core/Events.h"

namespace hosted {
namespace {

constexpr CHAR16 kNarrowMarker = 0xFFF0;
constexpr CHAR16 kWideMarker = 0xFFF1;

bool HasGlyph(CHAR16 c) { return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF; }

// Encodes one UCS-2 unit in one to three bytes, for example 0x2500 as E2 94 80. Three are enough
// because a CHAR16 stops at 0xFFFF, and surrogates do not get into a cell since Output drops
// whatever HasGlyph refuses.
void AppendUtf8(std::string& out, CHAR16 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Asks whether a platform exists before taking the current one, so a protocol call made after the
// platform is gone ends in EFI_INVALID_PARAMETER from the services.
Console* LiveConsole() { return Platform::Exists() ? &Platform::Current().console() : nullptr; }

}  // namespace

struct ConsoleServices {
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
    Console* c = Console::FromOut(This);
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    // The attribute has to be restored before SwitchMode, which clears the screen with whatever
    // attribute is current.
    c->mode_.Attribute = Console::kDefaultAttribute;
    c->mode_.CursorVisible = TRUE;
    c->SwitchMode(0);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
    Console* c = Console::FromOut(This);
    if (c == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    return c->Output(String);
  }

  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
    Console* c = Console::FromOut(This);
    if (c == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    // Goes by HasGlyph alone, so control characters and the two width markers pass, in keeping
    // with Output, which acts on them without a warning.
    for (const CHAR16* p = String; *p != 0; ++p)
      if (!HasGlyph(*p)) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns,
                                     UINTN* Rows) {
    Console* c = Console::FromOut(This);
    if (c == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    if (!c->ModeExists(ModeNumber)) return EFI_UNSUPPORTED;
    *Columns = c->modes_[ModeNumber].first;
    *Rows = c->modes_[ModeNumber].second;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
    Console* c = Console::FromOut(This);
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    if (!c->ModeExists(ModeNumber)) return EFI_UNSUPPORTED;
    c->SwitchMode(ModeNumber);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
    Console* c = Console::FromOut(This);
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    // Foreground in bits 0-3, background in bits 4-6; nothing else is defined.
    if ((Attribute & ~UINTN(0x7F)) != 0) return EFI_UNSUPPORTED;
    c->mode_.Attribute = static_cast<INT32>(Attribute);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
    Console* c = Console::FromOut(This);
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    c->Clear();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
    Console* c = Console::FromOut(This);
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    // Positions count from 0, so 80 x 25 accepts up to (79, 24). With no usable mode both sizes
    // are 0 and each position is refused.
    if (Column >= c->columns_ || Row >= c->rows_) return EFI_UNSUPPORTED;
    c->mode_.CursorColumn = static_cast<INT32>(Column);
    c->mode_.CursorRow = static_cast<INT32>(Row);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
    Console* c = Console::FromOut(This);
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    if (!c->cursorControl_) return EFI_UNSUPPORTED;
    // Any non-zero BOOLEAN is stored as TRUE, so the mode record holds one of two values.
    c->mode_.CursorVisible = Visible ? TRUE : FALSE;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ResetInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN) {
    Console* c = Console::FromIn(This);
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    c->keys_.clear();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
    Console* c = Console::FromIn(This);
    if (c == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
    if (c->deviceError_) return EFI_DEVICE_ERROR;
    // A keyboard that is polled takes time to look; a key may come in it.
    if (c->keys_.empty()) (void)c->platform_.events().Idle(1);
    // Looks again because events that ran during Idle may have queued a key. Key is left unwritten
    // when there is still none.
    if (c->keys_.empty()) return EFI_NOT_READY;
    *Key = c->keys_.front();
    c->keys_.pop_front();
    return EFI_SUCCESS;
  }

  // Runs whenever a caller checks or waits on WaitForKey while it is not
  // signalled. A failing device signals too, so that its reader goes on to
  // ReadKeyStroke and hears about the failure.
  static VOID EFIAPI CheckForKey(EFI_EVENT Event, VOID* Context) {
    Console* c = static_cast<Console*>(Context);
    // Leaves the key in the queue: signalling says that one is there, and ReadKeyStroke takes it.
    // The event can therefore be signalled again for the same key.
    if (!c->keys_.empty() || c->deviceError_) (void)c->platform_.events().Signal(Event);
  }
};

// Wires the protocol structures to the services and creates the key event, which needs the
// platform's event system to exist already. The attribute is set before SetModes because that call
// clears the screen with it. A console without its event could not be waited on, so failing to
// create it ends the process.
Console::Console(Platform& platform) : platform_(platform) {
  out_.Reset = ConsoleServices::Reset;
  out_.OutputString = ConsoleServices::OutputString;
  out_.TestString = ConsoleServices::TestString;
  out_.QueryMode = ConsoleServices::QueryMode;
  out_.SetMode = ConsoleServices::SetMode;
  out_.SetAttribute = ConsoleServices::SetAttribute;
  out_.ClearScreen = ConsoleServices::ClearScreen;
  out_.SetCursorPosition = ConsoleServices::SetCursorPosition;
  out_.EnableCursor = ConsoleServices::EnableCursor;
  out_.Mode = &mode_;
  in_.Reset = ConsoleServices::ResetInput;
  in_.ReadKeyStroke = ConsoleServices::ReadKeyStroke;
  if (platform_.events().CreatePlatformEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, ConsoleServices::CheckForKey, this,
                                              &in_.WaitForKey) != EFI_SUCCESS) {
    std::fprintf(stderr, "hosted platform: the console's WaitForKey event could not be created\n");
    std::abort();
  }
  mode_.Attribute = kDefaultAttribute;
  mode_.CursorVisible = TRUE;
  SetModes({{80, 25}, {80, 50}, {100, 31}});
}

Console::~Console() { (void)platform_.events().Close(in_.WaitForKey); }

// Accepts one address, that of the live console's own structure. A null pointer or a caller's copy
// of the structure gives null.
Console* Console::FromOut(const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  Console* c = LiveConsole();
  return c != nullptr && This == &c->out_ ? c : nullptr;
}

Console* Console::FromIn(const EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This) {
  Console* c = LiveConsole();
  return c != nullptr && This == &c->in_ ? c : nullptr;
}

void Console::SetModes(std::vector<std::pair<UINTN, UINTN>> modes) {
  modes_ = std::move(modes);
  // MaxMode counts absent modes as well: {80, 25}, {0, 0}, {132, 43} gives 3, so that mode 2 keeps
  // its number while mode 1 is refused.
  mode_.MaxMode = static_cast<INT32>(modes_.size());
  SwitchMode(0);
}

bool Console::ModeExists(UINTN mode) const {
  return mode < modes_.size() && modes_[mode].first != 0 && modes_[mode].second != 0;
}

// Resizes the cell array to the new mode and clears it, which also homes the cursor. The cells
// must be sized before Clear fills them. A mode that does not exist leaves a 0 x 0 screen, on
// which Output answers EFI_UNSUPPORTED.
void Console::SwitchMode(UINTN mode) {
  mode_.Mode = static_cast<INT32>(mode);
  columns_ = ModeExists(mode) ? modes_[mode].first : 0;
  rows_ = ModeExists(mode) ? modes_[mode].second : 0;
  cells_.assign(columns_ * rows_, ConsoleCell{});
  Clear();
}

// Reading off the screen is a mistake in the test, so it aborts with the coordinates instead of
// returning a made-up cell.
const ConsoleCell& Console::Cell(UINTN column, UINTN row) const {
  if (column >= columns_ || row >= rows_) {
    std::fprintf(stderr, "hosted console: cell (%zu, %zu) is off a %zu x %zu screen\n",
                 static_cast<std::size_t>(column), static_cast<std::size_t>(row),
                 static_cast<std::size_t>(columns_), static_cast<std::size_t>(rows_));
    std::abort();
  }
  return cells_[row * columns_ + column];
}

// Stops at the right edge, so asking for 10 cells from column 78 of 80 reads two. The row is not
// clipped: one off the screen aborts in Cell.
std::u16string Console::Text(UINTN column, UINTN row, UINTN cells) const {
  std::u16string text;
  for (UINTN i = 0; i < cells && column + i < columns_; ++i) {
    const ConsoleCell& cell = Cell(column + i, row);
    if (!cell.wideTail) text += cell.glyph;
  }
  return text;
}

std::string Console::Dump() const {
  std::string out;
  for (UINTN row = 0; row < rows_; ++row) {
    for (CHAR16 c : RowText(row)) AppendUtf8(out, c);
    out += '\n';
  }
  return out;
}

void Console::Clear() {
  for (ConsoleCell& cell : cells_) cell = {u' ', static_cast<UINT8>(mode_.Attribute), false};
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
  MirrorScreen();
}

// Copies each cell from the one a row further on, going upwards so that a source is read before it
// is overwritten, then blanks the bottom row in the current attribute. The cursor stays put. The
// early return keeps rows_ - 1 from wrapping on an empty screen.
void Console::ScrollUp() {
  if (rows_ == 0) return;
  for (UINTN i = 0; i + columns_ < cells_.size(); ++i) cells_[i] = cells_[i + columns_];
  for (UINTN column = 0; column < columns_; ++column)
    cells_[(rows_ - 1) * columns_ + column] = {u' ', static_cast<UINT8>(mode_.Attribute), false};
}

// Moves down one row and keeps the column, as a bare line feed does; callers that want column 0
// set it themselves. On the bottom row the text moves instead of the cursor.
void Console::NewLine() {
  if (static_cast<UINTN>(mode_.CursorRow) + 1 < rows_)
    ++mode_.CursorRow;
  else
    ScrollUp();
}

void Console::Blank(UINTN column, UINTN row) {
  cells_[row * columns_ + column] = {u' ', static_cast<UINT8>(mode_.Attribute), false};
}

// Writes one glyph at the cursor and advances by its width. On a one-column screen a wide glyph is
// written narrow, as its second half would have no cell in the row.
void Console::Put(CHAR16 glyph, bool wide) {
  if (columns_ < 2) wide = false;
  if (wide && static_cast<UINTN>(mode_.CursorColumn) + 1 >= columns_) {
    // A wide glyph never straddles the right edge.
    mode_.CursorColumn = 0;
    NewLine();
  }
  UINTN column = static_cast<UINTN>(mode_.CursorColumn);
  UINTN row = static_cast<UINTN>(mode_.CursorRow);
  UINTN width = wide ? 2 : 1;
  // Overwriting half of a wide glyph leaves its other half blank.
  if (cells_[row * columns_ + column].wideTail && column > 0) Blank(column - 1, row);
  UINTN last = column + width - 1;
  // Covers the other side: with a wide glyph in columns 4 and 5, a narrow one written at 4 would
  // leave column 5 marked as the tail of a glyph that is gone.
  if (last + 1 < columns_ && cells_[row * columns_ + last + 1].wideTail) Blank(last + 1, row);
  UINT8 attribute = static_cast<UINT8>(mode_.Attribute);
  cells_[row * columns_ + column] = {glyph, attribute, false};
  if (wide) cells_[row * columns_ + column + 1] = {glyph, attribute, true};
  mode_.CursorColumn = static_cast<INT32>(column + width);
  // Wraps at once instead of waiting for the next glyph, so the cursor column stays below
  // columns_. Filling the bottom right cell therefore scrolls straight away.
  if (static_cast<UINTN>(mode_.CursorColumn) >= columns_) {
    mode_.CursorColumn = 0;
    NewLine();
  }
}

EFI_STATUS Console::Output(const CHAR16* string) {
  if (columns_ == 0 || rows_ == 0) return EFI_UNSUPPORTED;
  EFI_STATUS status = EFI_SUCCESS;
  bool wide = false;  // every string starts narrow
  for (const CHAR16* p = string; *p != 0; ++p) {
    switch (*p) {
      case kNarrowMarker:
        wide = false;
        break;
      case kWideMarker:
        wide = true;
        break;
      case CHAR_BACKSPACE:
        // Steps back one cell without erasing and stops at column 0; it does not climb to the row
        // above.
        if (mode_.CursorColumn > 0) --mode_.CursorColumn;
        break;
      case CHAR_LINEFEED:
        NewLine();
        break;
      case CHAR_CARRIAGE_RETURN:
        mode_.CursorColumn = 0;
        break;
      default:
        if (!HasGlyph(*p)) {
          // The warning is remembered and the rest of the string is still written. The `break`
          // leaves the switch, not the loop.
          status = EFI_WARN_UNKNOWN_GLYPH;
          break;
        }
        Put(*p, wide);
        break;
    }
  }
  // Redraws once per string, after the last character, not once per glyph.
  MirrorScreen();
  return status;
}

void Console::MirrorScreen() const {
  if (mirror_ == nullptr) return;
  // ANSI colour numbers run red-green-blue the other way round from the
  // console attribute's bits.
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::string out = "\x1b[H";
  for (UINTN row = 0; row < rows_; ++row) {
    // No attribute equals -1, so each row begins by setting its colours. It has to, because the
    // row before ended with a reset.
    int current = -1;
    for (UINTN column = 0; column < columns_; ++column) {
      const ConsoleCell& cell = cells_[row * columns_ + column];
      if (cell.attribute != current) {
        current = cell.attribute;
        // Bit 3 is the bright bit and selects the 90s. Attribute 0x1E, for example, gives
        // foreground 3 + 90 = 93 and background 4 + 40 = 44.
        int fg = kAnsi[current & 7] + ((current & 8) != 0 ? 90 : 30);
        int bg = kAnsi[(current >> 4) & 7] + 40;
        out += "\x1b[" + std::to_string(fg) + ";" + std::to_string(bg) + "m";
      }
      if (!cell.wideTail) AppendUtf8(out, cell.glyph);
    }
    out += "\x1b[0m\r\n";
  }
  // Terminal positions count from 1 and the mode record's from 0, hence the + 1 on both.
  out += "\x1b[" + std::to_string(mode_.CursorRow + 1) + ";" + std::to_string(mode_.CursorColumn + 1) + "H";
  std::fputs(out.c_str(), mirror_);
  std::fflush(mirror_);
}

}  // namespace hosted
