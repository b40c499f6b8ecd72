// The form browser's screen: a form as firmware setup draws it on an
// 80-column console (title bar, prompts, values, the highlighted item's
// help, key hints), and the boxes it opens to type a value, pick an option
// or tell the user something. Everything goes through the system table's
// ConOut, so drivers' pop-ups land on the same screen.
#include <algorithm>
#include <cstdio>

#include "platform/hii/Browser.h"
#include "platform/hii/BrowserText.h"
#include "platform/hii/Hii.h"

namespace hosted {
namespace {

constexpr UINTN kNormal = EFI_LIGHTGRAY;
constexpr UINTN kTitle = EFI_WHITE | EFI_BACKGROUND_BLUE;
constexpr UINTN kHighlight = EFI_BLACK | EFI_BACKGROUND_LIGHTGRAY;
constexpr UINTN kGrayed = EFI_DARKGRAY;
constexpr UINTN kSubtitle = EFI_WHITE;
constexpr UINTN kBox = EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE;

// Columns of the form area: prompts, values, the bar and the help.
constexpr std::size_t kPromptColumn = 1;
constexpr std::size_t kPromptWidth = 30;
// Neighbouring areas keep a blank column between them: prompts fill columns 1 to 30, values 32 to
// 54, the bar stands at 56 and the help starts at 58. Widening one area means moving the columns
// to its right.
constexpr std::size_t kValueColumn = 32;
constexpr std::size_t kValueWidth = 23;
constexpr std::size_t kBarColumn = 56;
constexpr std::size_t kHelpColumn = 58;
// Rows 0 to 2 hold the two titles and a rule, and the last three rows a rule, the key hints and
// the status line. A 25-row console leaves rows 3 to 21 for the form, 19 in all.
constexpr std::size_t kTopRow = 3;

std::u16string Shorten(const std::u16string& text, std::size_t width) {
  if (text.size() <= width) return text;
  // A width of 3 or less has no room for text beside the dots, so the text is simply cut. At width
  // 10 a longer text keeps 7 characters and gains three dots.
  if (width <= 3) return text.substr(0, width);
  return text.substr(0, width - 3) + u"...";
}

// A text of blanks only comes back empty. DrawForm puts trimmed prompts into the view, so a script
// can name an indented item without its leading blanks.
std::u16string Trimmed(const std::u16string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == u' ') ++b;
  while (e > b && s[e - 1] == u' ') --e;
  return s.substr(b, e - b);
}

// Words of `text` in lines of at most `width` columns.
std::vector<std::u16string> Wrap(const std::u16string& text, std::size_t width) {
  // The width must be at least 1: at 0 the loop that cuts long words would take nothing off and
  // never end. DrawHelp returns early on a narrow console to keep to this.
  std::vector<std::u16string> lines;
  std::u16string line;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == u'\n') {
      // The line is pushed even when empty, so two newlines in a row leave a blank line in the
      // help.
      lines.push_back(line);
      line.clear();
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != u' ' && text[end] != u'\n') ++end;
    std::u16string word = text.substr(at, end - at);
    // A word wider than the area is cut into full-width pieces, each on its own line. The
    // remainder, at least one character long, then joins the normal flow.
    while (word.size() > width) {
      if (!line.empty()) lines.push_back(line), line.clear();
      lines.push_back(word.substr(0, width));
      word = word.substr(width);
    }
    // The extra 1 is the blank between words. With width 21, a line of 15 and a word of 6 would
    // need 22 columns, so the word starts a new line.
    if (!line.empty() && line.size() + 1 + word.size() > width) lines.push_back(line), line.clear();
    if (!word.empty()) line += (line.empty() ? u"" : u" ") + word;
    at = end;
    while (at < text.size() && text[at] == u' ') ++at;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::string StatusText(EFI_STATUS status) {
  static const char* const errors[] = {"EFI_SUCCESS",
                                       "EFI_LOAD_ERROR",
                                       "EFI_INVALID_PARAMETER",
                                       "EFI_UNSUPPORTED",
                                       "EFI_BAD_BUFFER_SIZE",
                                       "EFI_BUFFER_TOO_SMALL",
                                       "EFI_NOT_READY",
                                       "EFI_DEVICE_ERROR",
                                       "EFI_WRITE_PROTECTED",
                                       "EFI_OUT_OF_RESOURCES",
                                       "EFI_VOLUME_CORRUPTED",
                                       "EFI_VOLUME_FULL",
                                       "EFI_NO_MEDIA",
                                       "EFI_MEDIA_CHANGED",
                                       "EFI_NOT_FOUND",
                                       "EFI_ACCESS_DENIED",
                                       "EFI_NO_RESPONSE",
                                       "EFI_NO_MAPPING",
                                       "EFI_TIMEOUT",
                                       "EFI_NOT_STARTED",
                                       "EFI_ALREADY_STARTED",
                                       "EFI_ABORTED",
                                       "EFI_ICMP_ERROR",
                                       "EFI_TFTP_ERROR",
                                       "EFI_PROTOCOL_ERROR",
                                       "EFI_INCOMPATIBLE_VERSION",
                                       "EFI_SECURITY_VIOLATION",
                                       "EFI_CRC_ERROR",
                                       "EFI_END_OF_MEDIA",
                                       nullptr,
                                       nullptr,
                                       "EFI_END_OF_FILE",
                                       "EFI_INVALID_LANGUAGE",
                                       "EFI_COMPROMISED_DATA",
                                       "EFI_IP_ADDRESS_CONFLICT",
                                       "EFI_HTTP_ERROR"};
  // Error codes carry the top bit, so clearing it gives the index into the table. Warnings lack
  // that bit and would share indexes with errors; the test below sends them, the empty slots 29
  // and 30 and codes past the table to the hexadecimal form.
  const UINTN code = status & ~EFI_MAX_BIT;
  if ((status == EFI_SUCCESS || EFI_ERROR(status)) && code < sizeof errors / sizeof errors[0] &&
      errors[code] != nullptr)
    return errors[code];
  char text[40];
  std::snprintf(text, sizeof text, "status 0x%llx", static_cast<unsigned long long>(status));
  return text;
}

void FormBrowser::Clear() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = platform_.SystemTable()->ConOut;
  (void)out->EnableCursor(out, FALSE);
  (void)out->SetAttribute(out, kNormal);
  (void)out->ClearScreen(out);
}

// Writes `text` cut or padded to `width` cells. The bottom-right cell is
// never written: the console would scroll.
void FormBrowser::Put(std::size_t column, std::size_t row, const std::u16string& text, std::size_t width,
                      UINTN attribute) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = platform_.SystemTable()->ConOut;
  // These presets stand in if QueryMode fails without setting a size.
  UINTN columns = 80, rows = 25;
  (void)out->QueryMode(out, out->Mode->Mode, &columns, &rows);
  if (row >= rows || column >= columns) return;
  // Checking the column first keeps this subtraction from wrapping below zero. The order matters:
  // the width is cut to the row here, and only then can the next line tell whether the text would
  // reach the last cell.
  width = std::min(width, std::size_t(columns) - column);
  if (row + 1 == rows && column + width == columns) --width;
  std::u16string cells = text.substr(0, std::min(text.size(), width));
  // Control characters such as a line feed would move the console's cursor and break the layout,
  // so each becomes a blank that still takes one cell.
  for (char16_t& c : cells)
    if (c < 0x20) c = u' ';
  cells.resize(width, u' ');
  (void)out->SetAttribute(out, attribute);
  (void)out->SetCursorPosition(out, column, row);
  (void)out->OutputString(out, cells.c_str());
}

// The screen is cleared first, so whatever a caller draws inside the frame must come after this
// call.
void FormBrowser::DrawFrame(const std::u16string& title, const std::u16string& subtitle, bool dirty) {
  Clear();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = platform_.SystemTable()->ConOut;
  UINTN columns = 80, rows = 25;
  (void)out->QueryMode(out, out->Mode->Mode, &columns, &rows);
  auto centred = [&](const std::u16string& t) {
    // Shortening first keeps the subtraction below from wrapping. On 80 columns a title of 20
    // characters gets 30 blanks before it, and Put pads the rest so the title colour spans the
    // whole row.
    const std::u16string s = Shorten(t, columns);
    return std::u16string((columns - s.size()) / 2, u' ') + s;
  };
  Put(0, 0, centred(title), columns, kTitle);
  Put(0, 1, centred(subtitle), columns, kTitle);
  Put(0, 2, std::u16string(columns, u'\u2500'), columns, kNormal);
  for (std::size_t r = kTopRow; r + 3 < rows; ++r) Put(kBarColumn, r, u"\u2502", 1, kNormal);
  Put(0, rows - 3, std::u16string(columns, u'\u2500'), columns, kNormal);
  Put(1, rows - 2, u"\u2191\u2193=Move Highlight   Enter=Select   Esc=Exit   F9=Reset to Defaults   F10=Save",
      columns - 1, kNormal);
  Put(1, rows - 1, dirty ? u"Configuration changed" : u"", columns - 2, kNormal);
}

void FormBrowser::DrawHelp(const std::u16string& help) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = platform_.SystemTable()->ConOut;
  UINTN columns = 80, rows = 25;
  (void)out->QueryMode(out, out->Mode->Mode, &columns, &rows);
  // At least one column must remain beside the right margin. On 80 columns the help gets 21, and
  // lines that would reach the lower rule are dropped.
  if (columns <= kHelpColumn + 1) return;
  const std::vector<std::u16string> lines = Wrap(help, columns - kHelpColumn - 1);
  for (std::size_t i = 0; i < lines.size() && kTopRow + i + 3 < rows; ++i)
    Put(kHelpColumn, kTopRow + i, lines[i], columns - kHelpColumn - 1, kNormal);
}

void FormBrowser::DrawForm(Session& s) {
  const IfrForm* form = s.set.Form(s.forms.back());
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = platform_.SystemTable()->ConOut;
  UINTN columns = 80, rows = 25;
  (void)out->QueryMode(out, out->Mode->Mode, &columns, &rows);
  // A form titled as its form set, or not at all, is drawn with one title;
  // the second line then names the port, which the form set's own title
  // (the same on every port) does not.
  const std::u16string title = String(s, s.set.title);
  std::u16string subtitle = String(s, form->title);
  if (Trimmed(subtitle).empty() || Trimmed(subtitle) == Trimmed(title)) subtitle = s.port;
  DrawFrame(title, subtitle, Dirty(s));

  const std::vector<const IfrStatement*> shown = VisibleStatements(s, *form);
  std::size_t& at = s.highlight[form->id];
  auto selectable = [&](const IfrStatement& st) {
    return st.IsQuestion() && !GrayedOut(s, st) && (st.flags & EFI_IFR_FLAG_READ_ONLY) == 0;
  };
  // Opcodes put in at run time move the rows: the highlight stays on its question.
  if (auto q = s.lit.find(form->id); q != s.lit.end())
    for (std::size_t i = 0; i < shown.size(); ++i)
      if (shown[i]->questionId == q->second) at = i;
  // Keep the highlight on something that can be selected.
  if (at >= shown.size() || !selectable(*shown[at])) {
    std::size_t pick = shown.size();
    for (std::size_t i = std::min(at, shown.size()); i < shown.size() && pick == shown.size(); ++i)
      if (selectable(*shown[i])) pick = i;
    for (std::size_t i = 0; i < shown.size() && pick == shown.size(); ++i)
      if (selectable(*shown[i])) pick = i;
    at = pick == shown.size() ? 0 : pick;
  }
  if (at < shown.size()) s.lit[form->id] = shown[at]->questionId;
  const std::size_t area = rows > kTopRow + 3 ? rows - kTopRow - 3 : 0;
  std::size_t& top = s.scroll[form->id];
  if (at < top) top = at;
  if (area != 0 && at >= top + area) top = at - area + 1;
  if (top > shown.size()) top = 0;

  view_ = BrowserView{};
  view_.page = BrowserView::Page::Form;
  view_.highlight = at;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const IfrStatement& st = *shown[i];
    const bool grayed = GrayedOut(s, st);
    std::u16string prompt = String(s, st.prompt);
    std::u16string value;
    switch (st.opcode) {
      case EFI_IFR_TEXT_OP:
        value = String(s, st.textTwo);
        break;
      case EFI_IFR_CHECKBOX_OP:
        value = NumberValue(s, st) != 0 ? u"[X]" : u"[ ]";
        break;
      case EFI_IFR_NUMERIC_OP:
        value = u"[" + NumberText(NumberValue(s, st), (st.typeFlags & IFR_DISPLAY_MASK) == IFR_DISPLAY_UINT_HEX) + u"]";
        break;
      case EFI_IFR_ONE_OF_OP: {
        const UINT64 v = NumberValue(s, st);
        value = u"<" + NumberText(v, false) + u">";
        for (const IfrOption& o : st.options)
          if (o.value == v) value = u"<" + String(s, o.text) + u">";
        break;
      }
      case EFI_IFR_STRING_OP:
        value = u"[" + Shorten(TextValue(s, st), kValueWidth - 2) + u"]";
        break;
      case EFI_IFR_REF_OP:
        prompt = u"\u25BA " + prompt;
        break;
      default:
        break;  // passwords show nothing of what they hold; actions have no value
    }
    view_.rows.push_back(
        BrowserRow{Trimmed(String(s, st.prompt)), st.opcode, st.questionId, selectable(st), grayed, value});
    if (i < top || i >= top + area) continue;
    const std::size_t row = kTopRow + (i - top);
    const bool lit = i == at && selectable(st);
    const UINTN attribute = grayed ? kGrayed : (lit ? kHighlight : kNormal);
    if (st.opcode == EFI_IFR_SUBTITLE_OP) {
      Put(kPromptColumn, row, prompt, kBarColumn - kPromptColumn - 1, kSubtitle);
      continue;
    }
    Put(kPromptColumn, row, prompt, kPromptWidth, attribute);
    Put(kValueColumn, row, value, kValueWidth, grayed ? kGrayed : kNormal);
  }
  if (at < shown.size()) DrawHelp(String(s, shown[at]->help));
}

void FormBrowser::RedrawForm() {
  if (session_ != nullptr && platform_.hii()->IsPackageList(session_->hii) && !session_->forms.empty() &&
      session_->set.Form(session_->forms.back()) != nullptr)
    DrawForm(*session_);
}

void FormBrowser::DrawBox(const std::vector<std::u16string>& lines, std::size_t highlightLine, UINTN attribute,
                          std::size_t* textColumn, std::size_t* firstRow) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = platform_.SystemTable()->ConOut;
  UINTN columns = 80, rows = 25;
  (void)out->QueryMode(out, out->Mode->Mode, &columns, &rows);
  std::size_t width = 0;
  for (const std::u16string& l : lines) width = std::max(width, l.size());
  width = std::min(width + 2, std::size_t(columns) - 4);
  const std::size_t shown = std::min(lines.size(), std::size_t(rows) - 4);
  const std::size_t left = (columns - width - 2) / 2;
  const std::size_t top = (rows - shown - 2) / 2;
  Put(left, top, u"\u250C" + std::u16string(width, u'\u2500') + u"\u2510", width + 2, attribute);
  for (std::size_t i = 0; i < shown; ++i) {
    Put(left, top + 1 + i, u"\u2502", 1, attribute);
    Put(left + 1, top + 1 + i, u" " + Shorten(lines[i], width - 2), width,
        i == highlightLine ? (EFI_BLACK | EFI_BACKGROUND_LIGHTGRAY) : attribute);
    Put(left + 1 + width, top + 1 + i, u"\u2502", 1, attribute);
  }
  Put(left, top + 1 + shown, u"\u2514" + std::u16string(width, u'\u2500') + u"\u2518", width + 2, attribute);
  if (textColumn != nullptr) *textColumn = left + 2;
  if (firstRow != nullptr) *firstRow = top + 1;
}

void FormBrowser::Message(const std::vector<std::u16string>& lines) {
  std::vector<std::u16string> all = lines;
  all.push_back(u"");
  all.push_back(u"Press any key to continue.");
  DrawBox(all, SIZE_MAX, kBox);
  const BrowserView saved = view_;
  view_.page = BrowserView::Page::Question;
  EFI_INPUT_KEY key{};
  (void)NextKey(key);
  RedrawForm();
  view_ = saved;
}

bool FormBrowser::EditText(const std::u16string& title, std::u16string& text, std::size_t maxChars, bool masked,
                           bool (*accept)(CHAR16)) {
  const BrowserView saved = view_;
  std::u16string typed = text;
  if (typed.size() > maxChars) typed.resize(maxChars);
  bool selected = !typed.empty();
  bool accepted = false;
  for (;;) {
    view_.page = BrowserView::Page::TextEditor;
    view_.editorText = masked ? std::u16string(typed.size(), u'*') : typed;
    view_.editorSelected = selected;
    view_.editorLimit = maxChars;
    // The selected old value is drawn highlighted and without the cursor.
    std::u16string shownText = view_.editorText + (selected ? u"" : u"_");
    if (shownText.size() > 60) shownText = shownText.substr(shownText.size() - 60);
    const std::size_t visible = std::min(shownText.size(), view_.editorText.size());
    const std::size_t room = std::max<std::size_t>(std::min<std::size_t>(maxChars + 1, 60), title.size());
    shownText.resize(std::max(shownText.size(), room), u' ');
    std::size_t column = 0, row = 0;
    DrawBox({title, shownText}, selected ? SIZE_MAX : 1, kBox, &column, &row);
    if (selected) Put(column, row + 1, shownText.substr(0, visible), visible, kHighlight);
    EFI_INPUT_KEY key{};
    if (!NextKey(key)) break;
    if (key.ScanCode == SCAN_ESC) break;
    if (key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      text = typed;
      accepted = true;
      break;
    }
    if (key.UnicodeChar == CHAR_BACKSPACE) {
      if (selected)
        typed.clear();
      else if (!typed.empty())
        typed.pop_back();
      selected = false;
    } else if (key.ScanCode == SCAN_NULL && key.UnicodeChar >= 0x20 && key.UnicodeChar != 0x7F &&
               accept(key.UnicodeChar)) {
      if (selected) typed.clear();
      selected = false;
      if (typed.size() < maxChars) typed.push_back(key.UnicodeChar);
    } else if (key.ScanCode == SCAN_LEFT || key.ScanCode == SCAN_RIGHT || key.ScanCode == SCAN_HOME ||
               key.ScanCode == SCAN_END) {
      selected = false;  // the old value stays, to be edited at its end
    }
  }
  RedrawForm();
  view_ = saved;
  return accepted;
}

bool FormBrowser::PickOption(const std::vector<std::u16string>& options, std::size_t& index) {
  const BrowserView saved = view_;
  std::size_t at = index < options.size() ? index : 0;
  for (;;) {
    view_.page = BrowserView::Page::OptionList;
    view_.options = options;
    view_.optionHighlight = at;
    DrawBox(options, at, kBox);
    EFI_INPUT_KEY key{};
    if (!NextKey(key) || key.ScanCode == SCAN_ESC) break;
    if (key.ScanCode == SCAN_UP) at = at == 0 ? options.size() - 1 : at - 1;
    if (key.ScanCode == SCAN_DOWN) at = (at + 1) % options.size();
    if (key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      index = at;
      RedrawForm();
      view_ = saved;
      return true;
    }
  }
  RedrawForm();
  view_ = saved;
  return false;
}

}  // namespace hosted
