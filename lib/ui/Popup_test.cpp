/*
 * Calls DisplayWidth directly and ShowPopup through a hosted console, then reads back cells,
 * cursor, attribute, queued keys and the clock. Unless a test sets other modes the screen is 80 x
 * 25, so a box of n lines and width w has its corner at row (22 - n) / 2 and column (78 - w) / 2,
 * rounded down. Tests of the drawing mostly pass a null Key, which makes ShowPopup return without
 * waiting. Tests of the key queue one, schedule one by timer, or expect the null key.
 */
#include "lib/ui/Popup.h"

#include <string>
#include <vector>

#include "lib/driver/LibGlobals.h"
#include "platform/core/Clock.h"
#include "platform/console/Console.h"
#include "platform/core/Pool.h"
#include "testing/LibraryFixture.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

constexpr UINTN kBoxAttribute = EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE;

class PopupTest : public testing_support::LibraryTest {
 protected:
  hosted::Console& console() { return platform().console(); }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out() { return st()->ConOut; }
  const hosted::ConsoleCell& cell(UINTN column, UINTN row) { return console().Cell(column, row); }

  // The frame's edge row as the console should hold it.
  static std::u16string Edge(CHAR16 left, CHAR16 right, UINTN width) {
    return left + std::u16string(width, BOXDRAW_HORIZONTAL) + right;
  }
  static std::u16string Side(UINTN width) {
    return BOXDRAW_VERTICAL + std::u16string(width, u' ') + BOXDRAW_VERTICAL;
  }

  // Takes the size from the console, so it also works for the odd modes. Only characters are
  // compared, not attributes.
  bool ScreenIsBlank() {
    for (UINTN row = 0; row < console().Rows(); ++row)
      if (console().RowText(row) != std::u16string(console().Columns(), u' ')) return false;
    return true;
  }
};

struct WidthCase {
  const char* name;
  const CHAR16* text;
  BOOLEAN limit;
  UINTN columns;
  // On overflow this includes the character that went past the limit, so it can exceed columns by
  // one or two.
  UINTN width;
  UINTN count;  // checked only with the limit flag
};

TEST(DisplayWidth, CountsColumnsAndWhatFits) {
  const WidthCase cases[] = {
      {"null string", nullptr, FALSE, 0, 0, 0},
      {"plain text", u"abc", FALSE, 0, 3, 0},
      {"wide marker doubles what follows", u"\xFFF1" u"ab", FALSE, 0, 4, 0},
      {"narrow marker ends the doubling", u"a\xFFF1" u"b\xFFF0" u"c", FALSE, 0, 4, 0},
      {"marker before the terminator", u"ab\xFFF1", FALSE, 0, 2, 0},
      {"only markers", u"\xFFF1\xFFF0", FALSE, 0, 0, 0},
      {"overflow counts the character that overflowed", u"abcdef", TRUE, 4, 5, 4},
      {"wide overflow counts markers before it", u"\xFFF1" u"abc", TRUE, 3, 4, 2},
      {"exactly the limit fits", u"abcd", TRUE, 4, 4, 4},
      {"everything fits", u"a\xFFF1" u"b", TRUE, 10, 3, 3},
      {"nothing fits", u"\xFFF1" u"a", TRUE, 1, 2, 1},
  };
  // In the wide overflow case the marker adds nothing, a brings the total to 2 and b to 4, past
  // the limit of 3; the count is 2, the marker and a.
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    UINTN count = 999;
    EXPECT_EQ(DisplayWidth(c.text, c.limit, c.columns, &count), c.width);
    if (c.limit) {
      EXPECT_EQ(count, c.count);
    }
  }
  // The limit also works without a place for the count: the walk stops at c with a total of 3.
  EXPECT_EQ(DisplayWidth(u"abcdef", TRUE, 2, nullptr), 3u);
}

TEST_F(PopupTest, CentresTheBoxAndEachLine) {
  const CHAR16* shortLine = u"0123456789";
  const CHAR16* longLine = u"abcdefghijklmnopqrstuvwxyz0123";
  // The longer line sets the width to 30, so the corner is at column (78 - 30) / 2 = 24 and row
  // (22 - 2) / 2 = 10. The short line starts at 24 + 1 + (30 - 10) / 2 = 35.
  ShowPopup(kBoxAttribute, nullptr, shortLine, longLine, nullptr);

  // 80 x 25: 22 usable rows and 78 usable columns.
  EXPECT_EQ(console().Text(24, 10, 32), Edge(BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT, 30)) << console().Dump();
  EXPECT_EQ(console().Text(24, 11, 32), BOXDRAW_VERTICAL + std::u16string(10, u' ') + shortLine +
                                            std::u16string(10, u' ') + BOXDRAW_VERTICAL);
  EXPECT_EQ(console().Text(35, 11, 10), shortLine);
  EXPECT_EQ(console().Text(24, 12, 32), BOXDRAW_VERTICAL + std::u16string(longLine) + BOXDRAW_VERTICAL);
  EXPECT_EQ(console().Text(24, 13, 32), Edge(BOXDRAW_UP_RIGHT, BOXDRAW_UP_LEFT, 30));

  for (UINTN row = 10; row <= 13; ++row) {
    SCOPED_TRACE(row);
    // The box covers 32 columns, 24 to 55, frame included; the columns on either side must keep
    // the default attribute.
    for (UINTN column = 24; column <= 55; ++column) EXPECT_EQ(cell(column, row).attribute, kBoxAttribute);
    EXPECT_EQ(cell(23, row).attribute, hosted::Console::kDefaultAttribute);
    EXPECT_EQ(cell(56, row).attribute, hosted::Console::kDefaultAttribute);
  }
  // Nothing above or below the box.
  EXPECT_EQ(console().RowText(9), std::u16string(80, u' '));
  EXPECT_EQ(console().RowText(14), std::u16string(80, u' '));
}

TEST_F(PopupTest, WideCharactersCountTwiceWhenCentring) {
  // Five wide characters take the ten columns of the line above.
  ShowPopup(kBoxAttribute, nullptr, u"\xFFF1" u"abcde", u"abcdefghijklmnopqrstuvwxyz0123", nullptr);
  EXPECT_EQ(cell(35, 11).glyph, u'a') << console().Dump();
  EXPECT_FALSE(cell(35, 11).wideTail);
  EXPECT_TRUE(cell(36, 11).wideTail);
  // Ten columns give back five characters, since the second half of a wide character adds none to
  // the text.
  EXPECT_EQ(console().Text(35, 11, 10), u"abcde");
  EXPECT_EQ(console().Text(45, 11, 11), std::u16string(10, u' ') + BOXDRAW_VERTICAL);
}

TEST_F(PopupTest, LongLineIsCutToWhatFitsLessThreeAndDots) {
  std::u16string longLine(100, u'x');
  ShowPopup(kBoxAttribute, nullptr, u"short", longLine.c_str(), nullptr);
  // The box takes the whole usable width: 78 inside, from column 0.
  EXPECT_EQ(console().RowText(10), Edge(BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT, 78)) << console().Dump();
  EXPECT_EQ(console().RowText(12), BOXDRAW_VERTICAL + std::u16string(75, u'x') + u"..." + BOXDRAW_VERTICAL);
  // The short line is still centred in the widened box: 1 + (78 - 5) / 2 = 37.
  EXPECT_EQ(console().Text(37, 11, 5), u"short");
}

TEST_F(PopupTest, CutLineNeverRunsOverTheFrame) {
  // Cutting three characters here drops a marker and two narrow glyphs,
  // while the dots would come out wide after the wide run that is kept.
  std::u16string line = u"\xFFF1" + std::u16string(38, u'A') + u"\xFFF0" + u"bb" + std::u16string(10, u'c');
  ASSERT_GT(DisplayWidth(line.c_str(), FALSE, 0, nullptr), 78u);
  ShowPopup(kBoxAttribute, nullptr, line.c_str(), nullptr);
  UINTN row = 11;  // one line: the box sits at row 10
  EXPECT_EQ(cell(0, row).glyph, BOXDRAW_VERTICAL) << console().Dump();
  EXPECT_EQ(cell(79, row).glyph, BOXDRAW_VERTICAL);
  // The first 42 characters fit, so 39 are kept at first: the marker and 38 wide letters, 76
  // columns, plus 6 for three wide dots. That is 82, so letters are dropped until 36 remain and 72
  // + 6 = 78 fits.
  EXPECT_EQ(console().Text(1, row, 78), std::u16string(36, u'A') + u"...");
}

TEST_F(PopupTest, ShowsOnlyTheLinesTheScreenHolds) {
  std::vector<std::u16string> text;
  for (int i = 0; i < 25; ++i) text.push_back(u"line " + std::u16string(1, u'A' + i));
  // The pointers are taken only after text is complete, because growing the vector can move the
  // strings and their characters.
  std::vector<const CHAR16*> p;
  for (auto& t : text) p.push_back(t.c_str());
  ShowPopup(kBoxAttribute, nullptr, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
            p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23], p[24], nullptr);
  // 22 lines between the edges on rows 0 and 23; row 24 stays free.
  EXPECT_EQ(console().Text(36, 0, 8), Edge(BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT, 6)) << console().Dump();
  for (int i = 0; i < 22; ++i) EXPECT_EQ(console().Text(37, 1 + i, 6), text[i]);
  EXPECT_EQ(console().Text(36, 23, 8), Edge(BOXDRAW_UP_RIGHT, BOXDRAW_UP_LEFT, 6));
  EXPECT_EQ(console().RowText(24), std::u16string(80, u' '));
  EXPECT_EQ(console().Dump().find("line W"), std::string::npos);
}

TEST_F(PopupTest, PutsTheConsoleBackAsItWas) {
  struct Case {
    const char* name;
    BOOLEAN visible;
    UINTN attribute;
    UINTN column;
    UINTN row;
  };
  const Case cases[] = {
      {"visible cursor", TRUE, EFI_YELLOW | EFI_BACKGROUND_RED, 3, 4},
      {"hidden cursor", FALSE, EFI_WHITE, 79, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(out()->EnableCursor(out(), c.visible), EFI_SUCCESS);
    ASSERT_EQ(out()->SetAttribute(out(), c.attribute), EFI_SUCCESS);
    ASSERT_EQ(out()->SetCursorPosition(out(), c.column, c.row), EFI_SUCCESS);
    // A copy, not a reference: ShowPopup changes the very structure that Mode points to.
    const SIMPLE_TEXT_OUTPUT_MODE before = *out()->Mode;
    ShowPopup(kBoxAttribute, nullptr, u"Invalid IP address!", nullptr);
    EXPECT_EQ(out()->Mode->CursorVisible, before.CursorVisible);
    EXPECT_EQ(out()->Mode->CursorColumn, before.CursorColumn);
    EXPECT_EQ(out()->Mode->CursorRow, before.CursorRow);
    EXPECT_EQ(out()->Mode->Attribute, before.Attribute);
    EXPECT_EQ(out()->Mode->Mode, before.Mode);
    // The message is 19 columns wide, and (78 - 19) / 2 rounds down to 29.
    EXPECT_EQ(cell(29, 10).glyph, BOXDRAW_DOWN_RIGHT) << console().Dump();
  }
}

TEST_F(PopupTest, WithoutKeyOutReturnsRightAfterDrawing) {
  // The key must still be in the queue afterwards, which shows that a null Key leaves the keyboard
  // alone.
  console().QueueKey(u'q');
  UINT64 start = platform().clock().Now();
  ShowPopup(kBoxAttribute, nullptr, u"message", nullptr);
  EXPECT_EQ(console().QueuedKeys(), 1u);
  EXPECT_EQ(platform().clock().Now(), start);
  EXPECT_EQ(console().Text(36, 11, 7), u"message");
}

TEST_F(PopupTest, ReadsAKeyAlreadyWaiting) {
  console().QueueKey({SCAN_ESC, CHAR_NULL});
  console().QueueKey(u'x');
  // Starts with values that neither queued key has, so a field left unwritten would show.
  EFI_INPUT_KEY key{0xFFFF, 0xFFFF};
  ShowPopup(kBoxAttribute, &key, u"message", nullptr);
  EXPECT_EQ(key.ScanCode, SCAN_ESC);
  EXPECT_EQ(key.UnicodeChar, CHAR_NULL);
  EXPECT_EQ(console().QueuedKeys(), 1u);
}

// Context of the timer callback: it notes whether the box was already on the screen when the key
// arrived.
struct LateKey {
  hosted::Console* console = nullptr;
  bool boxWasDrawn = false;
};

VOID EFIAPI PressKey(EFI_EVENT, VOID* context) {
  LateKey* late = static_cast<LateKey*>(context);
  // The box for the six-column text used with this callback has its corner at column (78 - 6) / 2
  // = 36, row 10.
  late->boxWasDrawn = late->console->Cell(36, 10).glyph == BOXDRAW_DOWN_RIGHT;
  late->console->QueueKey(CHAR_CARRIAGE_RETURN);
}

TEST_F(PopupTest, WaitsForAKeyToArrive) {
  LateKey late{&console()};
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PressKey, &late, &timer), EFI_SUCCESS);
  // Timer periods count units of 100 ns, so 50,000,000 of them make five seconds.
  constexpr UINT64 kFiveSeconds = 50'000'000;
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, kFiveSeconds), EFI_SUCCESS);
  EFI_INPUT_KEY key{};
  ShowPopup(kBoxAttribute, &key, u"Error!", nullptr);
  EXPECT_TRUE(late.boxWasDrawn);
  EXPECT_EQ(key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  // ShowPopup cannot have returned before the timer fired, as no key was queued until then.
  EXPECT_GE(platform().clock().Now(), kFiveSeconds);
  EXPECT_EQ(console().QueuedKeys(), 0u);
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

TEST_F(PopupTest, AboveApplicationLevelPollsTheKeyboard) {
  LateKey late{&console()};
  EFI_EVENT timer = nullptr;
  // The notification level has to be above TPL_CALLBACK, at which ShowPopup runs here; a callback
  // at that same level would be held back and the key would never come.
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PressKey, &late, &timer), EFI_SUCCESS);
  constexpr UINT64 kFiveSeconds = 50'000'000;
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, kFiveSeconds), EFI_SUCCESS);
  EFI_INPUT_KEY key{};
  // At this level WaitForEvent answers EFI_UNSUPPORTED, which ReadKey takes as a reason to ask the
  // keyboard again rather than give up.
  EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  ShowPopup(kBoxAttribute, &key, u"Error!", nullptr);
  bs()->RestoreTPL(old);
  EXPECT_TRUE(late.boxWasDrawn);
  EXPECT_EQ(key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_GE(platform().clock().Now(), kFiveSeconds);
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

TEST_F(PopupTest, KeyThatCanNeverComeEndsTheWaitWithANullKey) {
  struct Case {
    const char* name;
    bool failingDevice;
  };
  for (const Case c : {Case{"nothing can queue a key", false}, Case{"keyboard fails", true}}) {
    SCOPED_TRACE(c.name);
    console().SetDeviceError(c.failingDevice);
    // Starts as a real key, so the null key checked below must have been written by ShowPopup.
    EFI_INPUT_KEY key{SCAN_UP, u'z'};
    ShowPopup(kBoxAttribute, &key, u"message", nullptr);
    EXPECT_EQ(key.ScanCode, SCAN_NULL);
    EXPECT_EQ(key.UnicodeChar, CHAR_NULL);
  }
}

TEST_F(PopupTest, LineBufferFailureDrawsNothingAndRestoresTheConsole) {
  ASSERT_EQ(out()->SetCursorPosition(out(), 5, 6), EFI_SUCCESS);
  const SIMPLE_TEXT_OUTPUT_MODE before = *out()->Mode;
  console().QueueKey(u'y');
  // Set after the preparation, so that the first allocation to fail is the line buffer in DrawBox.
  // Without it nothing is drawn, yet the key is still read.
  platform().pool().FailAllocation(1);
  EFI_INPUT_KEY key{};
  ShowPopup(kBoxAttribute, &key, u"message", nullptr);
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
  EXPECT_TRUE(ScreenIsBlank()) << console().Dump();
  EXPECT_EQ(out()->Mode->CursorColumn, before.CursorColumn);
  EXPECT_EQ(out()->Mode->CursorRow, before.CursorRow);
  EXPECT_EQ(out()->Mode->Attribute, before.Attribute);
  EXPECT_EQ(out()->Mode->CursorVisible, before.CursorVisible);
  EXPECT_EQ(key.UnicodeChar, u'y');
}

TEST_F(PopupTest, ShortenedCopyFailureLeavesThatLineEmpty) {
  const SIMPLE_TEXT_OUTPUT_MODE before = *out()->Mode;
  std::u16string longLine(90, u'x');
  // The first text line fits and needs no copy, so the second allocation is the shortened copy of
  // the long line.
  platform().pool().FailAllocation(2);  // the line buffer is the first
  ShowPopup(kBoxAttribute, nullptr, u"first", longLine.c_str(), u"last", nullptr);
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
  // Three lines: the box starts at row 9.
  EXPECT_EQ(console().RowText(9), Edge(BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT, 78)) << console().Dump();
  EXPECT_EQ(console().Text(37, 10, 5), u"first");
  // The frame and blanks of a line are drawn before its text, so losing the copy leaves an empty
  // row and the next line still follows.
  EXPECT_EQ(console().RowText(11), Side(78));
  EXPECT_EQ(console().Text(38, 12, 4), u"last");
  EXPECT_EQ(console().RowText(13), Edge(BOXDRAW_UP_RIGHT, BOXDRAW_UP_LEFT, 78));
  EXPECT_EQ(out()->Mode->CursorColumn, before.CursorColumn);
  EXPECT_EQ(out()->Mode->Attribute, before.Attribute);
  EXPECT_EQ(out()->Mode->CursorVisible, before.CursorVisible);
}

TEST_F(PopupTest, ConsoleTooSmallOrSilentGetsNoBox) {
  struct Case {
    const char* name;
    UINTN columns;
    UINTN rows;
  };
  // Modes 0 and 1 are the standard ones; mode 2 is the odd screen.
  for (const Case c : {Case{"two rows", 40, 2}, Case{"one column", 1, 10}}) {
    SCOPED_TRACE(c.name);
    // Two rows are below the three, and one column below the two, that DrawBox needs, so it
    // returns before drawing anything.
    console().SetModes({{80, 25}, {0, 0}, {c.columns, c.rows}});
    ASSERT_EQ(out()->SetMode(out(), 2), EFI_SUCCESS);
    ShowPopup(kBoxAttribute, nullptr, u"message", nullptr);
    EXPECT_TRUE(ScreenIsBlank()) << console().Dump();
    // ShowPopup has already set its attribute and hidden the cursor by the time the box is
    // refused, so both must be put back here too.
    EXPECT_EQ(out()->Mode->Attribute, INT32(hosted::Console::kDefaultAttribute));
    EXPECT_EQ(out()->Mode->CursorVisible, TRUE);
  }

  // A console whose current mode cannot be queried.
  console().SetModes({{80, 25}});
  // Only mode 0 exists now, so QueryMode fails for mode 7 and ShowPopup goes on with a size of 0
  // by 0.
  out()->Mode->Mode = 7;
  ShowPopup(kBoxAttribute, nullptr, u"message", nullptr);
  EXPECT_TRUE(ScreenIsBlank()) << console().Dump();
}

TEST_F(PopupTest, FramesAnEmptyMessage) {
  // The first nullptr is Key and the second ends a list without lines. The corner falls at column
  // 78 / 2 = 39 and row 22 / 2 = 11.
  ShowPopup(kBoxAttribute, nullptr, nullptr);
  // No line, no width: just the two edges, centred.
  EXPECT_EQ(console().Text(39, 11, 2), std::u16string({BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT})) << console().Dump();
  EXPECT_EQ(console().Text(39, 12, 2), std::u16string({BOXDRAW_UP_RIGHT, BOXDRAW_UP_LEFT}));
}

}  // namespace
