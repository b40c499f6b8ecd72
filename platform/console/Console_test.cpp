/*
 * Drives the console through the system table's ConOut and ConIn, as firmware would, and checks
 * the outcome on the Console object behind them. Protocol calls change the screen and the mode
 * record; Cell, Text and RowText then show what was really drawn. The Console's own setters stage
 * what a caller cannot: other mode lists, queued keys, a failing device or one without cursor
 * control. The tests cover modes, output and wrapping, wide glyphs, refusals, resets, and the key
 * queue with its wait event.
 */
#include "platform/console/Console.h"

#include <string>

#include "platform/core/Events.h"
#include "testing/PlatformFixture.h"

namespace {

class ConsoleTest : public testing_support::PlatformTest {
 protected:
  hosted::Console& console() { return platform().console(); }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out() { return st()->ConOut; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in() { return st()->ConIn; }
  // A reference to the live record, so it shows each later change; a test that wants an earlier
  // state has to copy it.
  SIMPLE_TEXT_OUTPUT_MODE& mode() { return *st()->ConOut->Mode; }
};

TEST_F(ConsoleTest, SystemTableCarriesAClearedStandardScreen) {
  ASSERT_NE(out(), nullptr);
  ASSERT_NE(in(), nullptr);
  EXPECT_EQ(mode().Mode, 0);
  EXPECT_EQ(mode().MaxMode, 3);
  EXPECT_EQ(mode().Attribute, INT32(EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK));
  EXPECT_EQ(mode().CursorColumn, 0);
  EXPECT_EQ(mode().CursorRow, 0);
  EXPECT_EQ(mode().CursorVisible, TRUE);
  // Row 24 is the last of an 80 x 25 screen, and RowText aborts for a row that is not there, so
  // this checks the size as well as the blanks.
  EXPECT_EQ(console().RowText(24), std::u16string(80, u' '));
  // The console's own event is the platform's, not a caller's.
  EXPECT_EQ(platform().events().EventCount(), 0u);
  EXPECT_TRUE(platform().events().IsLiveEvent(in()->WaitForKey));
}

TEST_F(ConsoleTest, QueryAndSetModeFollowTheModeList) {
  UINTN columns = 0;
  UINTN rows = 0;
  ASSERT_EQ(out()->QueryMode(out(), 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  // Three modes are numbered 0 to 2, so 3 is the first number past the list.
  EXPECT_EQ(out()->QueryMode(out(), 3, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->SetMode(out(), 3), EFI_UNSUPPORTED);

  // A device without the 80 x 50 mode still has the ones after it.
  console().SetModes({{80, 25}, {0, 0}, {132, 43}});
  EXPECT_EQ(out()->QueryMode(out(), 1, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->SetMode(out(), 1), EFI_UNSUPPORTED);
  // The refused SetMode must not have moved the console off mode 0.
  EXPECT_EQ(mode().Mode, 0);

  // Colour, cursor and text are all changed first, so that the switch has something to reset: the
  // cursor goes home and the text goes away, but the attribute stays and colours the cleared
  // screen.
  ASSERT_EQ(out()->SetAttribute(out(), EFI_WHITE | EFI_BACKGROUND_BLUE), EFI_SUCCESS);
  ASSERT_EQ(out()->SetCursorPosition(out(), 10, 10), EFI_SUCCESS);
  ASSERT_EQ(out()->OutputString(out(), u"x"), EFI_SUCCESS);
  ASSERT_EQ(out()->SetMode(out(), 2), EFI_SUCCESS);
  EXPECT_EQ(mode().Mode, 2);
  EXPECT_EQ(console().Columns(), 132u);
  EXPECT_EQ(console().Rows(), 43u);
  EXPECT_EQ(mode().CursorColumn, 0);
  EXPECT_EQ(mode().CursorRow, 0);
  // Cleared to the current background.
  EXPECT_EQ(console().Cell(131, 42).glyph, u' ');
  EXPECT_EQ(console().Cell(131, 42).attribute, EFI_WHITE | EFI_BACKGROUND_BLUE);
  // The last cell of a 132 x 43 screen, which the old 80 x 25 limits would have refused.
  EXPECT_EQ(out()->SetCursorPosition(out(), 131, 42), EFI_SUCCESS);
}

TEST_F(ConsoleTest, OutputStringWritesAtTheCursorWithTheAttribute) {
  ASSERT_EQ(out()->SetCursorPosition(out(), 5, 2), EFI_SUCCESS);
  ASSERT_EQ(out()->SetAttribute(out(), EFI_YELLOW | EFI_BACKGROUND_RED), EFI_SUCCESS);
  ASSERT_EQ(out()->OutputString(out(), u"abc"), EFI_SUCCESS);
  EXPECT_EQ(console().Text(5, 2, 3), u"abc");
  EXPECT_EQ(console().Cell(7, 2).attribute, EFI_YELLOW | EFI_BACKGROUND_RED);
  // The cell after the text still has the attribute it was cleared with: a new attribute colours
  // what is written later, not what is already on the screen.
  EXPECT_EQ(console().Cell(8, 2).attribute, EFI_LIGHTGRAY);
  EXPECT_EQ(mode().CursorColumn, 8);
  EXPECT_EQ(mode().CursorRow, 2);

  // Carriage return, line feed and backspace only move the cursor.
  ASSERT_EQ(out()->OutputString(out(), u"\r\nde\bF"), EFI_SUCCESS);
  // After the return and line feed, "de" fills columns 0 and 1, the backspace steps back onto the
  // "e", and "F" replaces it, leaving the cursor at column 2.
  EXPECT_EQ(console().Text(0, 3, 3), u"dF ");
  EXPECT_EQ(mode().CursorColumn, 2);
  EXPECT_EQ(mode().CursorRow, 3);
}

TEST_F(ConsoleTest, OutputWrapsAtTheEdgeAndScrollsAtTheBottom) {
  ASSERT_EQ(out()->SetCursorPosition(out(), 78, 0), EFI_SUCCESS);
  // "a" and "b" take columns 78 and 79, and the wrap puts "c" at the start of row 1.
  ASSERT_EQ(out()->OutputString(out(), u"abc"), EFI_SUCCESS);
  EXPECT_EQ(console().Text(78, 0, 2), u"ab");
  EXPECT_EQ(console().Text(0, 1, 1), u"c");

  ASSERT_EQ(out()->SetCursorPosition(out(), 0, 24), EFI_SUCCESS);
  // The line feed on the bottom row scrolls, so "last" ends up on row 23 while the cursor stays on
  // row 24.
  ASSERT_EQ(out()->OutputString(out(), u"last\r\n"), EFI_SUCCESS);
  EXPECT_EQ(console().Text(0, 23, 4), u"last");
  EXPECT_EQ(console().Text(0, 0, 1), u"c");  // row 1 moved up
  EXPECT_EQ(console().RowText(24), std::u16string(80, u' '));
  EXPECT_EQ(mode().CursorRow, 24);
}

TEST_F(ConsoleTest, WideGlyphsFillTwoCellsAndUnknownOnesAreSkipped) {
  // The literal is split because a hex escape takes every hex digit after it: "\xFFF1b" would be
  // read as one oversized character. On the screen "a" is in column 0, "b" in 1 and 2, "c" in 3
  // and 4, and "d" in 5, so the cursor ends at 6.
  ASSERT_EQ(out()->OutputString(out(), u"a\xFFF1" u"bc\xFFF0" u"d"), EFI_SUCCESS);
  EXPECT_EQ(console().Text(0, 0, 6), u"abcd");
  EXPECT_TRUE(console().Cell(2, 0).wideTail);
  EXPECT_EQ(mode().CursorColumn, 6);
  // A new string starts narrow.
  ASSERT_EQ(out()->OutputString(out(), u"e"), EFI_SUCCESS);
  EXPECT_EQ(mode().CursorColumn, 7);

  ASSERT_EQ(out()->SetCursorPosition(out(), 0, 1), EFI_SUCCESS);
  EXPECT_EQ(out()->OutputString(out(), u"x\xD800y"), EFI_WARN_UNKNOWN_GLYPH);
  // The skipped unit takes no cell, so "y" follows "x" directly.
  EXPECT_EQ(console().Text(0, 1, 3), u"xy ");
  EXPECT_EQ(out()->TestString(out(), u"x\xD800y"), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->TestString(out(), u"\x2500\x250C"), EFI_SUCCESS);
}

TEST_F(ConsoleTest, RefusalsLeaveTheModeRecordAlone) {
  ASSERT_EQ(out()->SetCursorPosition(out(), 7, 8), EFI_SUCCESS);
  // Copied by value, since mode() would otherwise show the same record on both sides of the
  // comparisons below.
  const SIMPLE_TEXT_OUTPUT_MODE before = mode();
  EXPECT_EQ(out()->SetCursorPosition(out(), 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->SetCursorPosition(out(), 0, 25), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->SetAttribute(out(), 0x80), EFI_UNSUPPORTED);
  // Cursor control is tried before the device failure is switched on, because the services check
  // for that failure first and would answer EFI_DEVICE_ERROR instead.
  console().SetCursorControl(false);
  EXPECT_EQ(out()->EnableCursor(out(), FALSE), EFI_UNSUPPORTED);
  console().SetDeviceError(true);
  EXPECT_EQ(out()->OutputString(out(), u"x"), EFI_DEVICE_ERROR);
  EXPECT_EQ(out()->SetCursorPosition(out(), 1, 1), EFI_DEVICE_ERROR);
  UINTN columns = 0;
  UINTN rows = 0;
  EXPECT_EQ(out()->QueryMode(out(), 0, &columns, &rows), EFI_DEVICE_ERROR);
  EXPECT_EQ(out()->ClearScreen(out()), EFI_DEVICE_ERROR);
  EXPECT_EQ(mode().CursorColumn, before.CursorColumn);
  EXPECT_EQ(mode().CursorRow, before.CursorRow);
  EXPECT_EQ(mode().Attribute, before.Attribute);
  EXPECT_EQ(mode().CursorVisible, before.CursorVisible);
  // The cursor stood at (7, 8), so this is the row where the refused "x" would have landed.
  EXPECT_EQ(console().RowText(8), std::u16string(80, u' '));
}

TEST_F(ConsoleTest, EnableCursorClearScreenAndResetUpdateTheModeRecord) {
  ASSERT_EQ(out()->EnableCursor(out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(mode().CursorVisible, FALSE);
  ASSERT_EQ(out()->SetAttribute(out(), EFI_BACKGROUND_GREEN), EFI_SUCCESS);
  ASSERT_EQ(out()->OutputString(out(), u"text"), EFI_SUCCESS);
  ASSERT_EQ(out()->ClearScreen(out()), EFI_SUCCESS);
  EXPECT_EQ(console().Text(0, 0, 4), u"    ");
  EXPECT_EQ(console().Cell(0, 0).attribute, EFI_BACKGROUND_GREEN);
  EXPECT_EQ(mode().CursorColumn, 0);

  // Moves off mode 0 first, so that Reset can be seen to return to it.
  ASSERT_EQ(out()->SetMode(out(), 1), EFI_SUCCESS);
  ASSERT_EQ(out()->OutputString(out(), u"more"), EFI_SUCCESS);
  ASSERT_EQ(out()->Reset(out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(mode().Mode, 0);
  EXPECT_EQ(mode().Attribute, INT32(EFI_LIGHTGRAY));
  EXPECT_EQ(mode().CursorVisible, TRUE);
  EXPECT_EQ(mode().CursorColumn, 0);
  EXPECT_EQ(console().Text(0, 0, 4), u"    ");
}

TEST_F(ConsoleTest, KeysComeOutInOrderAndResetDropsThem) {
  EFI_INPUT_KEY key{};
  EXPECT_EQ(in()->ReadKeyStroke(in(), &key), EFI_NOT_READY);
  console().QueueKey(u'a');
  // Two braced values select the overload that takes a whole EFI_INPUT_KEY, which is how a key
  // with a scan code and no character is queued.
  console().QueueKey({SCAN_DOWN, CHAR_NULL});
  ASSERT_EQ(in()->ReadKeyStroke(in(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');
  ASSERT_EQ(in()->ReadKeyStroke(in(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_DOWN);
  console().QueueKey(u'b');
  ASSERT_EQ(in()->Reset(in(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(in()->ReadKeyStroke(in(), &key), EFI_NOT_READY);
  // The queue is empty here, so the answer shows that a failing device is reported ahead of
  // EFI_NOT_READY.
  console().SetDeviceError(true);
  EXPECT_EQ(in()->ReadKeyStroke(in(), &key), EFI_DEVICE_ERROR);
}

TEST_F(ConsoleTest, WaitForKeyIsSignalledWhileAKeyIsQueued) {
  EFI_EVENT wait = in()->WaitForKey;
  // Starts at a value the wait cannot return for a single event, so the later 0 must have been
  // written by WaitForEvent.
  UINTN index = 99;
  EXPECT_EQ(bs()->CheckEvent(wait), EFI_NOT_READY);
  // Nothing could ever queue a key: the wait ends instead of hanging.
  EXPECT_EQ(bs()->WaitForEvent(1, &wait, &index), EFI_DEVICE_ERROR);

  console().QueueKey(u'k');
  EXPECT_EQ(bs()->CheckEvent(wait), EFI_SUCCESS);
  // A successful CheckEvent clears the signal, so this wait depends on the notify function finding
  // the key still queued and signalling again.
  ASSERT_EQ(bs()->WaitForEvent(1, &wait, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // Waiting does not take the key.
  EXPECT_EQ(console().QueuedKeys(), 1u);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(in()->ReadKeyStroke(in(), &key), EFI_SUCCESS);
  // With its one key read, the event goes back to not ready: the signal from the earlier wait does
  // not linger.
  EXPECT_EQ(bs()->CheckEvent(wait), EFI_NOT_READY);
}

}  // namespace
