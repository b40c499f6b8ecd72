/*
 * Turns a real terminal into the keyboard and screen of a hosted console. After finding a
 * terminal, a TerminalKeys object is registered with the platform's events as a progress source:
 * Progress draws the console, waits for input, splits the bytes with DecodeKey and queues the
 * keys. The constructor switches the terminal to raw mode and the destructor undoes that, which
 * hinges on ready_. Once ended_ is set, Progress does nothing more.
 */
#include "tools/fwhost/Terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "platform/console/Console.h"
#include "platform/core/Events.h"
#include "platform/hii/Browser.h"
#include "platform/hii/BrowserText.h"

namespace fwhost {

std::size_t DecodeKey(const std::string& b, EFI_INPUT_KEY& key, bool& quit) {
  quit = false;
  key = {SCAN_NULL, CHAR_NULL};
  if (b.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(b[0]);
  if (c == 0x1B) {
    if (b.size() == 1) return 0;  // a lone Esc shows itself by what does not follow
    if (b[1] != '[' && b[1] != 'O') {
      key.ScanCode = SCAN_ESC;
      return 1;
    }
    // Parameter bytes run until a final byte in 0x40 to 0x7E. For Esc [ 2 0 ~ the final byte is at
    // index 4, body is 20 and five bytes are taken.
    std::size_t end = 2;
    while (end < b.size() && (b[end] < 0x40 || b[end] > 0x7E)) ++end;
    if (end == b.size()) return 0;
    const std::string body = b.substr(2, end - 2);
    switch (b[end]) {
      case 'A':
        key.ScanCode = SCAN_UP;
        break;
      case 'B':
        key.ScanCode = SCAN_DOWN;
        break;
      case 'C':
        key.ScanCode = SCAN_RIGHT;
        break;
      case 'D':
        key.ScanCode = SCAN_LEFT;
        break;
      case 'H':
        key.ScanCode = SCAN_HOME;
        break;
      case 'F':
        key.ScanCode = SCAN_END;
        break;
      case '~':
        if (body == "20")
          key.ScanCode = hosted::SCAN_F9_KEY;
        else if (body == "21")
          key.ScanCode = hosted::SCAN_F10_KEY;
        else if (body == "1" || body == "7")
          key.ScanCode = SCAN_HOME;
        else if (body == "4" || body == "8")
          key.ScanCode = SCAN_END;
        break;
      default:
        break;
    }
    // An unknown sequence is taken whole with the key left null, so its letters do not turn into
    // typed text.
    return end + 1;
  }
  // With ISIG and ICANON off, Ctrl-C and Ctrl-D arrive as these plain bytes.
  if (c == 0x03 || c == 0x04) {
    quit = true;
    return 1;
  }
  if (c == '\r' || c == '\n') {
    key.UnicodeChar = CHAR_CARRIAGE_RETURN;
    return 1;
  }
  if (c == 0x7F || c == 0x08) {
    key.UnicodeChar = CHAR_BACKSPACE;
    return 1;
  }
  if (c == '\t') {
    key.UnicodeChar = CHAR_TAB;
    return 1;
  }
  // UTF-8 text.
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 1;
  if (b.size() < n) return 0;
  char16_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : (c & 0x0F);
  for (std::size_t k = 1; k < n; ++k) cp = char16_t((cp << 6) | (static_cast<unsigned char>(b[k]) & 0x3F));
  if (cp >= 0x20) key.UnicodeChar = cp;
  return n;
}

TerminalKeys::TerminalKeys(hosted::Platform& platform) : platform_(platform) {
  // ready_ stays false on an early return, and the destructor then leaves the terminal alone.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~tcflag_t(IXON | ICRNL);
  // With both at 0, read returns at once and poll does the waiting, so a read of 0 bytes right
  // after a successful poll means the input is closed.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  std::fputs("\x1b[?25l\x1b[2J", stdout);
  platform_.events().AddProgressSource(this);
  ready_ = true;
}

TerminalKeys::~TerminalKeys() {
  if (!ready_) return;
  platform_.events().RemoveProgressSource(this);
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  std::fputs("\x1b[0m\x1b[?25h\n", stdout);
  std::fflush(stdout);
}

void TerminalKeys::Draw() {
  // The console numbers colours with blue as the lowest bit, ANSI with red. Attribute 0x1F gives
  // 97;44, bright white on blue.
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const hosted::Console& console = platform_.console();
  std::string frame = "\x1b[H";
  for (UINTN row = 0; row < console.Rows(); ++row) {
    int current = -1;
    for (UINTN column = 0; column < console.Columns(); ++column) {
      const hosted::ConsoleCell& cell = console.Cell(column, row);
      if (cell.attribute != current) {
        current = cell.attribute;
        frame += "\x1b[" + std::to_string(kAnsi[current & 7] + ((current & 8) != 0 ? 90 : 30)) + ";" +
                 std::to_string(kAnsi[(current >> 4) & 7] + 40) + "m";
      }
      if (!cell.wideTail) hosted::AppendUtf8(frame, cell.glyph);
    }
    frame += "\x1b[0m\r\n";
  }
  // An unchanged screen costs no output, however often Progress runs.
  if (frame == lastFrame_) return;
  lastFrame_ = frame;
  std::fputs(frame.c_str(), stdout);
  std::fflush(stdout);
}

// A reader may be waiting for the key event: one Esc ends the wait (and
// closes a driver's pop-up); the browser then hears that the keys have ended.
void TerminalKeys::Quit() {
  ended_ = true;
  platform_.console().QueueKey(EFI_INPUT_KEY{SCAN_ESC, CHAR_NULL});
}

bool TerminalKeys::Progress(int maxWaitMs) {
  // Keys still queued are to be read first, so nothing is drawn or polled while there are some.
  if (ended_ || platform_.console().QueuedKeys() != 0) return false;
  Draw();
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, maxWaitMs > 0 ? maxWaitMs : 0) <= 0) return false;
  std::string bytes;
  char buffer[64];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 && bytes.empty()) {
      Quit();  // the input is closed
      return true;
    }
    if (n > 0) bytes.append(buffer, std::size_t(n));
    // An escape sequence arrives in one piece; a lone Esc has nothing after it.
    pollfd more{STDIN_FILENO, POLLIN, 0};
    // An Esc at the end of the bytes gets 30 ms for the rest of its sequence to follow; otherwise
    // the loop stops as soon as nothing is waiting.
    if (n <= 0 || poll(&more, 1, bytes.back() == '\x1b' ? 30 : 0) <= 0) break;
  }
  bool progressed = false;
  while (!bytes.empty()) {
    EFI_INPUT_KEY key{};
    bool quit = false;
    std::size_t used = DecodeKey(bytes, key, quit);
    if (used == 0) {
      // An Esc alone, or a sequence cut short: take what there is as Esc.
      key = {SCAN_ESC, CHAR_NULL};
      used = bytes.size();
    }
    bytes.erase(0, used);
    if (quit) {
      // Bytes typed after the quit key are dropped.
      Quit();
      return true;
    }
    if (key.ScanCode != SCAN_NULL || key.UnicodeChar != CHAR_NULL) {
      platform_.console().QueueKey(key);
      progressed = true;
    }
  }
  return progressed;
}

}  // namespace fwhost
