// The keyboard and screen of a real terminal for an interactive setup
// session: keys typed on standard input (arrow, function and editing keys
// from their escape sequences) go into the console's key queue whenever the
// firmware waits for one, and the console's screen is drawn on standard
// output each time before it does. The terminal is put back as it was when
// the session ends.
#pragma once
#include <termios.h>

#include <string>

#include "platform/Platform.h"
#include "platform/core/Progress.h"
#include "uefi/protocol/SimpleTextIn.h"

namespace fwhost {

class TerminalKeys : public hosted::ProgressSource {
 public:
  explicit TerminalKeys(hosted::Platform& platform);
  ~TerminalKeys() override;
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  // False when standard input and output are not both a terminal.
  bool Ready() const { return ready_; }
  // The user closed the input or pressed Ctrl-C.
  bool Ended() const { return ended_; }
  bool Progress(int maxWaitMs) override;

 private:
  void Draw();
  void Quit();
  void Decode(const std::string& bytes);

  hosted::Platform& platform_;
  bool ready_ = false;
  bool ended_ = false;
  termios saved_{};
  std::string lastFrame_;
};

// The key a terminal's bytes stand for, from the start of `bytes`; the
// bytes it took (0: an incomplete sequence, wait for more).
std::size_t DecodeKey(const std::string& bytes, EFI_INPUT_KEY& key, bool& quit);

}  // namespace fwhost
