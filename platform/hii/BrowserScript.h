// A setup session driven by a script, as a person would drive it: each
// line moves to a prompt, types, presses a key or expects a text on the
// screen. The script is a source of keys: whenever the browser (or a
// driver's pop-up) waits for a key and none is queued, the next lines run,
// so an "expect" sees exactly the screen the waiting reader drew.
//
//   # a comment
//   select PROMPT              highlight the item with that prompt and press Enter
//   highlight PROMPT           only move the highlight there
//   set PROMPT = VALUE         give a question a value: a text or number is
//                              typed over the old one, a one-of option is
//                              picked by its text, a checkbox set to 1 or 0
//   type TEXT                  type the characters
//   press KEY [COUNT]          Enter, Esc, Up, Down, Left, Right, Backspace,
//                              Tab, Space, Home, End, F9, F10, or one character
//   expect TEXT                the screen shows TEXT (on one row)
//   expect-not TEXT            it does not
//
// PROMPT, TEXT and VALUE may be quoted ("..."); prompts are compared
// without their leading and trailing spaces, and "PROMPT #2" is the second
// of several items with the same prompt. A front-page entry of a network
// port may also be named with the port it is listed under:
// "IPv4 Network Configuration (MAC:00:11:22:AA:BB:CC VLAN 100)". A line that cannot be carried
// out ends the script as failed, naming the line and showing the screen.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/core/Progress.h"
#include "platform/hii/Browser.h"

namespace hosted {

class BrowserScript : public ProgressSource {
 public:
  // False with a message naming the line for a script that cannot be read.
  static bool Parse(const std::string& text, const std::string& name, std::vector<std::string>& lines,
                    std::string& error);

  BrowserScript(Platform& platform, FormBrowser& browser, std::vector<std::string> lines, std::string name);
  ~BrowserScript() override;
  BrowserScript(const BrowserScript&) = delete;
  BrowserScript& operator=(const BrowserScript&) = delete;

  bool Progress(int maxWaitMs) override;

  // Every line has run (or one failed) and its keys have been read.
  bool Ended() const;
  bool Failed() const { return !failure_.empty(); }
  // "NAME:LINE: what went wrong", then the screen.
  const std::string& Failure() const { return failure_; }
  std::size_t LinesRun() const { return next_; }

 private:
  bool RunLine(const std::string& line);  // true when it queued keys
  void Fail(const std::string& message);
  bool MoveTo(const std::u16string& prompt, bool press);
  void Queue(EFI_INPUT_KEY key, std::size_t count = 1);
  void QueueText(const std::u16string& text);
  bool OnScreen(const std::string& text) const;

  Platform& platform_;
  FormBrowser& browser_;
  std::vector<std::string> lines_;
  std::string name_;
  std::size_t next_ = 0;
  std::string failure_;
  // The second half of a "set": carried out once its editor or list shows.
  std::function<bool()> pending_;
  bool registered_ = false;
};

}  // namespace hosted
