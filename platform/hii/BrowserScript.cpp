#include "platform/hii/BrowserScript.h"

#include <map>

#include "platform/console/Console.h"
#include "platform/core/Events.h"
#include "platform/hii/BrowserText.h"

namespace hosted {
namespace {

std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if ((c & 0xE0) == 0xC0)
      cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = c & 0x0F, n = 3;
    // Each following byte adds six bits: E2 86 91 starts as 2, becomes 0x86 and ends as 0x2191,
    // the up arrow. The bound on i + k stops a sequence cut off at the end of the text from
    // reading past it.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(char16_t(cp));
    i += n;
  }
  return out;
}

// Carriage returns count as blanks, so scripts with CR LF line ends read the same as those with LF
// alone.
std::string TrimAscii(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// A quoted argument loses its quotes (\" and \\ inside); a bare one is
// taken as it is.
bool Unquote(const std::string& raw, std::string& out) {
  const std::string s = TrimAscii(raw);
  out.clear();
  if (s.empty() || s[0] != '"') {
    out = s;
    return true;
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // The character after a backslash is taken literally, whatever it is, so \n gives the letter
      // n and not a line break.
      out.push_back(s[++i]);
      continue;
    }
    // The closing quote must be the last character. Text after it, or no closing quote at all,
    // makes the argument invalid.
    if (s[i] == '"') return i + 1 == s.size();
    out.push_back(s[i]);
  }
  return false;
}

void SplitVerb(const std::string& line, std::string& verb, std::string& rest) {
  const std::string t = TrimAscii(line);
  const std::size_t space = t.find_first_of(" \t");
  // Without a blank, find_first_of gives npos and the whole line becomes the verb. Parse and
  // RunLine also use this to split a key name from its count.
  verb = t.substr(0, space);
  rest = space == std::string::npos ? "" : TrimAscii(t.substr(space));
}

// "PROMPT = VALUE", where a quoted prompt may hold " = ".
bool SplitSet(const std::string& rest, std::string& prompt, std::string& value) {
  std::size_t eq = std::string::npos;
  if (!rest.empty() && rest[0] == '"') {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
    // The search starts at the closing quote, so with "A = B" = 1 the second equals sign divides
    // the line. A bare prompt ends at the first one, and any later ones belong to the value.
    eq = rest.find('=', i);
  } else {
    eq = rest.find('=');
  }
  if (eq == std::string::npos) return false;
  return Unquote(rest.substr(0, eq), prompt) && Unquote(rest.substr(eq + 1), value) && !prompt.empty();
}

bool KeyNamed(const std::string& name, EFI_INPUT_KEY& key) {
  static const std::map<std::string, EFI_INPUT_KEY> keys = {
      {"Enter", {SCAN_NULL, CHAR_CARRIAGE_RETURN}},
      {"Esc", {SCAN_ESC, CHAR_NULL}},
      {"Up", {SCAN_UP, CHAR_NULL}},
      {"Down", {SCAN_DOWN, CHAR_NULL}},
      {"Left", {SCAN_LEFT, CHAR_NULL}},
      {"Right", {SCAN_RIGHT, CHAR_NULL}},
      {"Home", {SCAN_HOME, CHAR_NULL}},
      {"End", {SCAN_END, CHAR_NULL}},
      {"Backspace", {SCAN_NULL, CHAR_BACKSPACE}},
      {"Tab", {SCAN_NULL, CHAR_TAB}},
      {"Space", {SCAN_NULL, u' '}},
      {"F9", {SCAN_F9_KEY, CHAR_NULL}},
      {"F10", {SCAN_F10_KEY, CHAR_NULL}},
  };
  auto it = keys.find(name);
  if (it != keys.end()) {
    key = it->second;
    return true;
  }
  // Names are matched with their case. Anything else must decode to exactly one character, which
  // is sent as if typed; on failure the key is left unchanged.
  const std::u16string one = FromUtf8(name);
  if (one.size() == 1) {
    key = {SCAN_NULL, one[0]};
    return true;
  }
  return false;
}

}  // namespace

bool BrowserScript::Parse(const std::string& text, const std::string& name, std::vector<std::string>& lines,
                          std::string& error) {
  lines.clear();
  std::size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    start = nl + 1;
    ++number;
    // Blank lines and comments are stored too, so a line's index plus one is its number in the
    // script, which Fail relies on.
    lines.push_back(line);
    std::string verb, rest, a, b;
    SplitVerb(line, verb, rest);
    const std::string where = name + ":" + std::to_string(number) + ": ";
    if (verb.empty() || verb[0] == '#') continue;
    if (verb == "select" || verb == "highlight" || verb == "type" || verb == "expect" || verb == "expect-not") {
      // Only type may have an empty text. An empty expect would be found in every row, and an
      // empty prompt names no item.
      if (!Unquote(rest, a) || (a.empty() && verb != "type")) {
        error = where + verb + " wants a text (quotes closed)";
        return false;
      }
    } else if (verb == "set") {
      if (!SplitSet(rest, a, b)) {
        error = where + "set wants PROMPT = VALUE";
        return false;
      }
    } else if (verb == "press") {
      std::string keyName, count;
      SplitVerb(rest, keyName, count);
      EFI_INPUT_KEY key{};
      if (!KeyNamed(keyName, key)) {
        error = where + "press: no key named '" + keyName + "'";
        return false;
      }
      // RunLine passes the count to std::stoul, which throws on text without a number, so anything
      // but digits is refused here.
      if (!count.empty() && count.find_first_not_of("0123456789") != std::string::npos) {
        error = where + "press: the count is not a number";
        return false;
      }
    } else {
      error = where + "unknown command '" + verb + "'";
      return false;
    }
  }
  return true;
}

BrowserScript::BrowserScript(Platform& platform, FormBrowser& browser, std::vector<std::string> lines, std::string name)
    : platform_(platform), browser_(browser), lines_(std::move(lines)), name_(std::move(name)) {
  // The event code gets this object's address, so the object must stay in place until its
  // destructor withdraws it.
  platform_.events().AddProgressSource(this);
  registered_ = true;
}

BrowserScript::~BrowserScript() {
  // If the platform is already gone, its event object must not be touched.
  if (registered_ && Platform::Exists()) platform_.events().RemoveProgressSource(this);
}

bool BrowserScript::Ended() const {
  // All three must hold: the last line may still have a step waiting for an editor or list to
  // open, or keys the browser has not yet taken.
  return next_ >= lines_.size() && !pending_ && platform_.console().QueuedKeys() == 0;
}

void BrowserScript::Fail(const std::string& message) {
  // RunLine is called after next_ has moved on, so next_ is already the line's number counted from
  // 1. The message must be built before the next statement sets next_ to the end to stop the
  // script.
  failure_ = name_ + ":" + std::to_string(next_) + ": " + message + "\n" + platform_.console().Dump();
  next_ = lines_.size();
  pending_ = nullptr;
}

void BrowserScript::Queue(EFI_INPUT_KEY key, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) platform_.console().QueueKey(key);
}

void BrowserScript::QueueText(const std::u16string& text) {
  for (char16_t c : text) platform_.console().QueueKey(EFI_INPUT_KEY{SCAN_NULL, c});
}

bool BrowserScript::OnScreen(const std::string& text) const {
  const std::u16string wanted = FromUtf8(text);
  const Console& console = platform_.console();
  // The text must lie within one console row, so a phrase that the help column wraps over two rows
  // is not found.
  for (UINTN row = 0; row < console.Rows(); ++row)
    if (console.RowText(row).find(wanted) != std::u16string::npos) return true;
  return false;
}

// Down presses from the highlight to the row with the prompt, as the
// browser moves: to the next selectable row, round the end.
bool BrowserScript::MoveTo(const std::u16string& prompt, bool press) {
  const BrowserView& view = browser_.View();
  if (view.page != BrowserView::Page::Form && view.page != BrowserView::Page::FrontPage) {
    Fail("no form is waiting for a choice (an editor, list or message is open)");
    return false;
  }
  std::size_t target = view.rows.size();
  // A front-page entry is also named with its port: "TITLE (MAC:...)".
  auto named = [&](const BrowserRow& r, const std::u16string& p) {
    return r.prompt == p || (view.page == BrowserView::Page::FrontPage && !r.value.empty() &&
                             r.prompt + u" (" + r.value + u")" == p);
  };
  for (std::size_t i = 0; i < view.rows.size() && target == view.rows.size(); ++i)
    if (named(view.rows[i], prompt)) target = i;
  // "PROMPT #N": the Nth of several items with the same prompt (the same
  // form set on two ports, say).
  const std::size_t hash = prompt.rfind(u" #");
  if (target == view.rows.size() && hash != std::u16string::npos && hash + 2 < prompt.size() &&
      prompt.find_first_not_of(u"0123456789", hash + 2) == std::u16string::npos && prompt.size() - hash < 6) {
    std::size_t n = 0;
    for (std::size_t i = hash + 2; i < prompt.size(); ++i) n = n * 10 + std::size_t(prompt[i] - u'0');
    const std::u16string base = prompt.substr(0, hash);
    for (std::size_t i = 0; i < view.rows.size() && target == view.rows.size(); ++i)
      if (named(view.rows[i], base) && --n == 0) target = i;
  }
  if (target == view.rows.size()) {
    std::string shown;
    for (const BrowserRow& r : view.rows)
      if (r.selectable) shown += " \"" + Narrow(r.prompt) + "\"";
    Fail("no item \"" + Narrow(prompt) + "\" on this form; it offers" + (shown.empty() ? " nothing" : shown));
    return false;
  }
  if (!view.rows[target].selectable) {
    Fail("\"" + Narrow(prompt) + "\" cannot be selected" + (view.rows[target].grayedOut ? " (grayed out)" : ""));
    return false;
  }
  std::size_t downs = 0;
  for (std::size_t i = view.highlight; i != target; i = (i + 1) % view.rows.size())
    if (view.rows[(i + 1) % view.rows.size()].selectable) ++downs;
  Queue(EFI_INPUT_KEY{SCAN_DOWN, CHAR_NULL}, downs);
  if (press) Queue(EFI_INPUT_KEY{SCAN_NULL, CHAR_CARRIAGE_RETURN});
  return true;
}

bool BrowserScript::RunLine(const std::string& line) {
  std::string verb, rest, a, b;
  SplitVerb(line, verb, rest);
  if (verb.empty() || verb[0] == '#') return false;
  if (verb == "expect" || verb == "expect-not") {
    (void)Unquote(rest, a);
    const bool shown = OnScreen(a);
    if (verb == "expect" && !shown) Fail("expected \"" + a + "\" on the screen");
    if (verb == "expect-not" && shown) Fail("did not expect \"" + a + "\" on the screen");
    return false;
  }
  if (verb == "select" || verb == "highlight") {
    (void)Unquote(rest, a);
    return MoveTo(FromUtf8(a), verb == "select");
  }
  if (verb == "type") {
    (void)Unquote(rest, a);
    QueueText(FromUtf8(a));
    return !a.empty();
  }
  if (verb == "press") {
    std::string keyName, count;
    SplitVerb(rest, keyName, count);
    EFI_INPUT_KEY key{};
    (void)KeyNamed(keyName, key);
    const std::size_t n = count.empty() ? 1 : std::size_t(std::stoul(count));
    Queue(key, n);
    return n != 0;
  }
  // set PROMPT = VALUE
  (void)SplitSet(rest, a, b);
  const std::u16string prompt = FromUtf8(a);
  const std::u16string value = FromUtf8(b);
  const BrowserView& view = browser_.View();
  const BrowserRow* row = nullptr;
  for (const BrowserRow& r : view.rows)
    if (r.prompt == prompt && row == nullptr) row = &r;
  if (row == nullptr || view.page != BrowserView::Page::Form) return MoveTo(prompt, false);  // fails with the reason
  const UINT8 opcode = row->opcode;
  if (opcode == EFI_IFR_CHECKBOX_OP) {
    const bool want = value == u"1" || value == u"on" || value == u"true" || value == u"X";
    if (!want && !(value == u"0" || value == u"off" || value == u"false")) {
      Fail("a checkbox is set to 1 or 0");
      return false;
    }
    const bool now = row->value == u"[X]";
    return MoveTo(prompt, want != now) && want != now;
  }
  if (opcode == EFI_IFR_ONE_OF_OP) {
    if (!MoveTo(prompt, true)) return false;
    pending_ = [this, value] {
      const BrowserView& v = browser_.View();
      if (v.page != BrowserView::Page::OptionList) {
        Fail("the option list did not open");
        return false;
      }
      std::size_t target = v.options.size();
      for (std::size_t i = 0; i < v.options.size() && target == v.options.size(); ++i)
        if (v.options[i] == value) target = i;
      if (target == v.options.size()) {
        Fail("no option \"" + Narrow(value) + "\"");
        Queue(EFI_INPUT_KEY{SCAN_ESC, CHAR_NULL});
        return true;
      }
      Queue(EFI_INPUT_KEY{SCAN_DOWN, CHAR_NULL}, (target + v.options.size() - v.optionHighlight) % v.options.size());
      Queue(EFI_INPUT_KEY{SCAN_NULL, CHAR_CARRIAGE_RETURN});
      return true;
    };
    return true;
  }
  if (opcode == EFI_IFR_STRING_OP || opcode == EFI_IFR_PASSWORD_OP || opcode == EFI_IFR_NUMERIC_OP) {
    if (!MoveTo(prompt, true)) return false;
    pending_ = [this, value] {
      const BrowserView& v = browser_.View();
      if (v.page != BrowserView::Page::TextEditor) {
        Fail("the editor did not open");
        return false;
      }
      if (value.size() > v.editorLimit) {
        // The editor would stop taking characters: say so rather than set
        // a shortened value.
        Fail("\"" + Narrow(value) + "\" is longer than the " + std::to_string(v.editorLimit) +
             " characters the question takes");
        Queue(EFI_INPUT_KEY{SCAN_ESC, CHAR_NULL});
        return true;
      }
      // One Backspace clears a selected old value; a value being edited
      // loses a character a press.
      Queue(EFI_INPUT_KEY{SCAN_NULL, CHAR_BACKSPACE}, v.editorSelected ? 1 : v.editorText.size());
      QueueText(value);
      Queue(EFI_INPUT_KEY{SCAN_NULL, CHAR_CARRIAGE_RETURN});
      return true;
    };
    return true;
  }
  Fail("\"" + a + "\" takes no value");
  return false;
}

bool BrowserScript::Progress(int) {
  if (platform_.console().QueuedKeys() != 0) return false;
  if (pending_) {
    auto step = std::move(pending_);
    pending_ = nullptr;
    if (step()) return true;
  }
  while (next_ < lines_.size()) {
    const std::string line = lines_[next_++];
    if (RunLine(line)) return true;
  }
  // Past the end only a driver's pop-up may still wait. Its message is
  // what the driver had to say of the last line (a save it refused, say):
  // the run fails showing it, not silently, and the pop-up is let go. The
  // browser itself hears that the keys have ended.
  if (!browser_.Waiting()) {
    if (failure_.empty()) Fail("the script ended at a pop-up waiting for a key (its message is on the screen)");
    Queue(EFI_INPUT_KEY{SCAN_ESC, CHAR_NULL});
    return true;
  }
  return false;
}

}  // namespace hosted
