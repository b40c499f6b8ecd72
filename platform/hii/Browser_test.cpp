// The form browser over the test form image, driven by scripts as a user
// drives setup, and its refusal of malformed IFR.
#include "platform/hii/Browser.h"

#include <gtest/gtest.h>

#include "platform/core/Images.h"
#include "platform/hii/BrowserIfr.h"
#include "platform/hii/BrowserText.h"
#include "platform/hii/Hii.h"
#include "testing/FormBrowserFixture.h"
#include "testing/HiiTestPackages.h"
#include "uefi/protocol/DriverBinding.h"

namespace {

using testing_support::FormBrowserTest;

// Drives the form browser with line scripts and checks the screen, the failure text and the stored
// bytes they leave. A browser test hands its script to RunSetup and reads the returned session;
// the IFR tests call the forms parser directly on hand-built opcode bytes, and the routing and
// malformed-form-set tests call the protocols themselves. A second fixture installs its own
// driver, whose callbacks share one state struct through a global pointer that SetUp sets and
// TearDown clears. Package lists that a test registers itself are removed by handle before it
// returns, so that the front page of a later test doesn't list them.
const char kOpen[] =
    "select \"Form Test\"\n"
    "expect \"Enabled\"\n";

// The screen row whose prompt column holds the text.
std::string Row(const std::string& screen, const std::string& text) {
  // Only the first 31 bytes of a row are searched, so a word in the help text or in a value
  // further right doesn't pick the wrong row, but the whole row is returned so that the caller can
  // look for the value. A last row without a newline is searched too. With no match the result is
  // empty, and a find on it gives npos, which fails the caller's check with the screen printed.
  std::size_t start = 0;
  while (start < screen.size()) {
    const std::size_t end = screen.find('\n', start);
    const std::string line = screen.substr(start, end - start);
    if (line.substr(0, 31).find(text) != std::string::npos) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

TEST_F(FormBrowserTest, FrontPageOpensTheFormSetWithItsDefaultsAndConditions) {
  const Session s = RunSetup(std::string(kOpen) +
                             "expect \"Form Test\"\n"
                             "expect \"Turn the feature on.\"\n"  // help of the highlighted item
                             "expect-not \"Both modes on\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  // Nothing stored yet: the checkbox default and the numeric default show.
  EXPECT_NE(Row(s.screen, "Enabled").find("[X]"), std::string::npos) << s.screen;
  EXPECT_NE(Row(s.screen, "Port").find("[3260]"), std::string::npos) << s.screen;
  EXPECT_NE(Row(s.screen, "Mode").find("<None>"), std::string::npos) << s.screen;
  EXPECT_NE(s.screen.find("Status: idle"), std::string::npos);
  EXPECT_NE(s.screen.find("\u25BA More settings"), std::string::npos);
}

TEST_F(FormBrowserTest, ConditionsFollowTheValuesAsTheyChange) {
  // Switching Enabled off has to take both Port and the note about both modes away, and switching
  // it on again has to bring Port back. This shows that conditions are evaluated again after a
  // change instead of once when the form opens.
  const Session s = RunSetup(std::string(kOpen) +
                             "set Mode = Both\n"
                             "expect \"<Both>\"\n"
                             "expect \"Both modes on\"\n"
                             "expect \"Status: mode Both\"\n"
                             "set Enabled = 0\n"
                             "expect-not \"Port\"\n"
                             "expect-not \"Both modes on\"\n"
                             "set Enabled = 1\n"
                             "expect \"Port\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
}

TEST_F(FormBrowserTest, GrayedOutQuestionCannotBeSelected) {
  const Session s = RunSetup(std::string(kOpen) + "select Secret\n");
  ASSERT_TRUE(s.failed);
  EXPECT_NE(s.failure.find("script:3: \"Secret\" cannot be selected (grayed out)"), std::string::npos) << s.failure;
  EXPECT_NE(s.failure.find("Enabled"), std::string::npos) << "the failure shows the screen";
}

TEST_F(FormBrowserTest, RefusedChangeShowsTheDriversPopupAndKeepsTheOldValue) {
  // The bad address has 9 characters, which fits the 15 the question takes, so it passes the
  // length check and reaches the driver. The empty brackets after the pop-up closes show that the
  // old value, here no text at all, is back. The second set shows that the question can still be
  // changed after a refusal.
  const Session s = RunSetup(std::string(kOpen) +
                             "set Address = 1.2.3.4.5\n"
                             "expect \"Invalid IP address!\"\n"
                             "press Enter\n"
                             "expect-not \"Invalid IP address!\"\n"
                             "expect \"[]\"\n"
                             "set Address = 10.0.0.1\n"
                             "expect \"[10.0.0.1]\"\n"
                             "expect \"Status: address accepted\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
}

TEST_F(FormBrowserTest, NumericOutsideItsLimitsIsRefusedByTheBrowser) {
  // Both ends of the range are tried, one step below it with 0 and above it with 70000. The upper
  // number also doesn't fit 16 bits: cut down to them it would be 70000 - 65536 = 4464, which lies
  // inside the limits, so the check has to see the full number typed.
  const Session s = RunSetup(std::string(kOpen) +
                             "set Port = 70000\n"
                             "expect \"Please enter a value from 1 to 65535.\"\n"
                             "press Enter\n"
                             "expect \"[3260]\"\n"
                             "set Port = 0\n"
                             "expect \"Please enter a value from 1 to 65535.\"\n"
                             "press Enter\n"
                             "set Port = 860\n"
                             "expect \"[860]\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
}

TEST_F(FormBrowserTest, PasswordIsMaskedWhileTypedAndNeverShown) {
  // Mode has to leave its default first, because Secret is grayed out until then. The password has
  // 14 characters, and the row of asterisks is matched while the editor is still open, before
  // Enter hands the text over.
  const Session s = RunSetup(std::string(kOpen) +
                             "set Mode = One\n"
                             "select Secret\n"
                             "type s3cretpassw0rd\n"
                             "expect \"**************\"\n"
                             "expect-not \"s3cret\"\n"
                             "press Enter\n"
                             "expect \"Status: secret taken\"\n"
                             "expect-not \"s3cret\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  // The text reached the driver through a string of its package list; no
  // string there still holds it.
  EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
  // There is room for exactly one handle, so the call succeeds only when a single package list
  // matches. The assertion therefore also guards against searching the wrong list below.
  UINTN size = sizeof(EFI_HII_HANDLE);
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(db->ListPackageLists(db, 0x02, nullptr, &size, &handle), EFI_SUCCESS);
  const std::vector<UINT8> list = platform().hii()->ExportBytes(handle);
  const std::u16string secret = u"s3cretpassw0rd";
  // Strings in a package are UTF-16, so the 14 characters are searched for as their 28 raw bytes.
  // Comparing bytes finds the text at any offset in the exported list, odd ones included.
  const std::string bytes(reinterpret_cast<const char*>(secret.data()), secret.size() * 2);
  EXPECT_EQ(std::string(list.begin(), list.end()).find(bytes), std::string::npos);
}

TEST_F(FormBrowserTest, SaveChangesAppliesTheFormThroughRouting) {
  const Session s = RunSetup(std::string(kOpen) +
                             "set Address = 192.168.1.10\n"
                             "set Priority = 5\n"
                             "expect \"Configuration changed\"\n"
                             "select \"Save Changes\"\n"
                             "expect \"Status: saved\"\n"
                             "expect-not \"Configuration changed\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  const std::vector<UINT8> data = StoredData();
  // This has to stop the test when it fails, since the lines below index as far as byte 72 and
  // read a text from byte 4 up to its NUL.
  ASSERT_EQ(data.size(), 128u);
  EXPECT_EQ(data[0], 1);                      // Enabled, from its default
  // The port is stored low byte first: 3260 is 0x0CBC, so byte 2 holds 0xBC and byte 3 holds 0x0C.
  EXPECT_EQ(data[2] | (data[3] << 8), 3260);  // Port, from its default
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(&data[4])), u"192.168.1.10");
  EXPECT_EQ(data[72], 5);
}

TEST_F(FormBrowserTest, SavedValuesAreWhatTheNextSessionShows) {
  // The first session saves with F10 and ends. The second one starts from the front page, so the 7
  // it shows has to come from the stored data and not from the edited copy of the first.
  ASSERT_FALSE(RunSetup(std::string(kOpen) + "set Priority = 7\npress F10\n").failed);
  const Session s = RunSetup(std::string(kOpen) + "expect \"Enabled\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_NE(Row(s.screen, "Priority").find("[7]"), std::string::npos) << s.screen;
}

TEST_F(FormBrowserTest, LeavingWithUnsavedChangesAsksAndDiscardsOnN) {
  // The question is asked twice. The first time Esc cancels it, and the 3 still on the form shows
  // that cancelling loses nothing; the second time N discards the change and leads back to the
  // front page.
  const Session s = RunSetup(std::string(kOpen) +
                             "set Priority = 3\n"
                             "press Esc\n"
                             "expect \"Changes have not been saved.\"\n"
                             "press Esc\n"  // cancel: stay on the form
                             "expect \"[3]\"\n"
                             "press Esc\n"
                             "press N\n"
                             "expect \"Device Manager\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_TRUE(StoredData().empty()) << "nothing was saved";
}

TEST_F(FormBrowserTest, GotoCallbackRenamesTheFormAndRuntimeOpcodesAppearOnReturn) {
  // The item is called "More settings" while the form it opens is titled "Port settings", so the
  // expected title can't be matched by the prompt. The run-time item is first checked to be
  // absent, otherwise finding it on return would prove nothing.
  const Session s = RunSetup(std::string(kOpen) +
                             "expect-not \"Run-time option\"\n"
                             "select \"More settings\"\n"
                             "expect \"Port settings\"\n"
                             "expect \"Verbose\"\n"
                             "select \"Back to Previous Page\"\n"
                             "expect \"Run-time option\"\n"
                             "set \"Run-time option\" = 1\n");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_NE(Row(s.screen, "Run-time option").find("[X]"), std::string::npos) << s.screen;
}

TEST_F(FormBrowserTest, SubmitExitRequestSavesAndLeavesTheForm) {
  const Session s = RunSetup(std::string(kOpen) +
                             "select \"More settings\"\n"
                             "set Verbose = 1\n"
                             "select \"Apply and Exit\"\n"
                             "expect-not \"Port settings\"\n"
                             "expect \"Save Changes\"\n");  // back on form 1
  ASSERT_FALSE(s.failed) << s.failure;
  const std::vector<UINT8> data = StoredData();
  ASSERT_EQ(data.size(), 128u);
  EXPECT_EQ(data[73], 1);
}

// A last line that cannot be met: the run ends there and its failure shows
// the screen as it was at that moment.
const char kNever[] = "expect \"\x01 never shown\"\n";

// The screen column of a byte of a UTF-8 row.
std::size_t Column(const std::string& row, std::size_t byte) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted, so a box corner of
  // three bytes counts as one column. This holds for characters that are one column wide. A byte
  // position past the end, npos included, gives the width of the whole row.
  std::size_t column = 0;
  for (std::size_t i = 0; i < byte && i < row.size(); ++i)
    if ((static_cast<unsigned char>(row[i]) & 0xC0) != 0x80) ++column;
  return column;
}

int Count(const std::string& text, const std::string& what) {
  // Matches don't overlap, as the search goes on behind the one just found. The text to look for
  // must hold at least one byte, or the search would not move on.
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Each box is drawn over the form alone, never over the box before it,
// and in the middle of the 80-column screen.
TEST_F(FormBrowserTest, OnePopupAtATimeInTheMiddle) {
  struct Case {
    const char* name;
    const char* lines;
    const char* shown;
  };
  const Case cases[] = {
      {"the driver's refusal after the editor", "set Address = 1.2.3.4.5\n", "Invalid IP address!"},
      {"the browser's range message after the editor", "set Port = 70000\n", "Please enter a value from 1 to 65535."},
      {"the question on leaving", "set Priority = 3\npress Esc\n", "Changes have not been saved."},
      {"the option list", "select Mode\n", "Both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing line can't be met, so the run stops while the box is still open and the failure
    // text captures it. A script that ended normally would not pin the screen to that moment.
    const Session s = RunSetup(std::string(kOpen) + c.lines + kNever);
    ASSERT_TRUE(s.failed);
    // The failure starts with one line of message and the screen follows. Cutting that line off
    // keeps the corner counts and the text search on what was really drawn.
    const std::string screen = s.failure.substr(s.failure.find('\n') + 1);
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    EXPECT_EQ(Count(screen, "\u250C"), 1) << screen;
    EXPECT_EQ(Count(screen, "\u2514"), 1) << screen;
    // As many columns left of the box as right of it, give or take one.
    std::size_t start = screen.find("\u250C");
    // Steps back from the corner to the newline before it to find the start of the row. A box on
    // the first row has no newline before it, and the row then starts at 0.
    start = screen.rfind('\n', start);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string row = screen.substr(start, screen.find('\n', start) - start);
    const std::size_t left = Column(row, row.find("\u250C")), right = Column(row, row.find("\u2510"));
    ASSERT_NE(row.find("\u2510"), std::string::npos) << row;
    // There are 80 - right - 1 columns behind the right corner. A box 31 columns wide that starts
    // at column 24 ends at column 54 and leaves 80 - 54 - 1 = 25, a margin of -1: an odd remainder
    // can't be split evenly, hence the tolerance of one.
    const long margin = long(left) - long(80 - right - 1);
    EXPECT_LE(margin < 0 ? -margin : margin, 1) << row;
  }
}

// The editor opens with the value the question has, selected: typing
// replaces it, as firmware editors do, instead of adding to it.
TEST_F(FormBrowserTest, TheEditorReplacesTheOldValueUnlessAskedToKeepIt) {
  struct Case {
    const char* name;
    const char* lines;
    const char* row;
    const char* value;
  };
  const Case cases[] = {
      {"typing replaces the address", "select Address\ntype 10.0.0.2\npress Enter\n", "Address", "[10.0.0.2]"},
      {"Enter keeps it", "select Address\npress Enter\n", "Address", "[192.168.1.10]"},
      {"Backspace clears it", "select Address\npress Backspace\ntype 10.0.0.3\npress Enter\n", "Address",
       "[10.0.0.3]"},
      {"End keeps it to edit at its end", "select Address\npress End\npress Backspace\ntype 1\npress Enter\n", "Address",
       "[192.168.1.11]"},
      {"Esc leaves it", "select Address\ntype 9\npress Esc\n", "Address", "[192.168.1.10]"},
      {"typing replaces a number", "select Port\ntype 860\npress Enter\n", "Port", "[860]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session s = RunSetup(std::string(kOpen) + "set Address = 192.168.1.10\n" + c.lines);
    ASSERT_FALSE(s.failed) << s.failure;
    EXPECT_NE(Row(s.screen, c.row).find(c.value), std::string::npos) << s.screen;
  }
  // Stops with the editor open after a single key. The border, a space, the 1 and the cursor
  // directly behind it show that the old address went away at the first character and not only on
  // Enter.
  const Session typing = RunSetup(std::string(kOpen) + "set Address = 192.168.1.10\nselect Address\ntype 1\n" + kNever);
  EXPECT_NE(typing.failure.find("\u2502 1_"), std::string::npos) << typing.failure;
}

// Esc on any form with changes the user has not saved asks, and the answer
// is kept to; a form left without changes asks nothing.
TEST_F(FormBrowserTest, EscWithUnsavedChangesAsksOnEveryForm) {
  struct Case {
    const char* name;
    const char* lines;
    int verbose;  // stored, -1: nothing stored
  };
  const Case cases[] = {
      {"Y saves and leaves the form",
       "set Verbose = 1\npress Esc\nexpect \"Changes have not been saved.\"\npress Y\nexpect \"Save Changes\"\n"
       "expect-not \"Configuration changed\"\n",
       1},
      {"N discards and leaves the form",
       "set Verbose = 1\npress Esc\npress N\nexpect \"Save Changes\"\nexpect-not \"Configuration changed\"\n"
       "select \"More settings\"\nexpect Verbose\n",
       -1},
      {"Esc stays with the change", "set Verbose = 1\npress Esc\npress Esc\nexpect Verbose\nexpect \"[X]\"\n", -1},
      {"no change, no question", "press Esc\nexpect \"Save Changes\"\nexpect-not \"Changes have not\"\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting a variable with size 0 deletes it. Without this the value saved by the Y case would
    // still be stored in the cases after it, which expect no data at all. The status is ignored
    // because on the first round there may be nothing to delete.
    static const EFI_GUID guid = {0x3e1f6c52, 0x8b0d, 0x4a7e, {0x9c, 0x21, 0x5d, 0x6b, 0x7a, 0x8f, 0x9e, 0x10}};
    (void)rt()->SetVariable(const_cast<CHAR16*>(u"FormTestData"), &guid, 0, 0, nullptr);
    const Session s = RunSetup(std::string(kOpen) + "select \"More settings\"\n" + c.lines);
    ASSERT_FALSE(s.failed) << s.failure;
    const std::vector<UINT8> data = StoredData();
    if (c.verbose < 0) {
      EXPECT_TRUE(data.empty());
    } else {
      ASSERT_EQ(data.size(), 128u);
      EXPECT_EQ(data[73], c.verbose);
    }
    // Matches names that begin with "N " in that case, so "no change, no question" is left out.
    // That case opens the second form again to show the checkbox off after the discard. The check
    // hangs on the wording of the case name, and a renamed case would silently lose it.
    if (std::string(c.name).rfind("N ", 0) == 0) EXPECT_NE(Row(s.screen, "Verbose").find("[ ]"), std::string::npos);
  }
}

// F9 loads the default of every question on every form into the
// browser's copy: the form's defaults, else the kind's own; a text without
// a default keeps what it has. Nothing is saved until the user saves.
TEST_F(FormBrowserTest, F9LoadsEveryDefaultOfEveryForm) {
  // Values are changed on both forms before F9 is pressed on the first one. Of the two Esc presses
  // the first raises the question and the second cancels it, so Verbose is still set, unsaved,
  // when the script goes back. Finding it off afterwards shows that F9 reached a form that wasn't
  // on the screen.
  const Session s = RunSetup(std::string(kOpen) +
                             "set Mode = Both\nset Priority = 5\nset Address = 10.0.0.1\nset Port = 860\n"
                             "select \"More settings\"\nset Verbose = 1\npress Esc\npress Esc\n"  // cancel the question
                             "select \"Back to Previous Page\"\n"
                             "set Enabled = 0\n"
                             "press F9\n"
                             "expect \"Configuration changed\"\n"
                             "expect \"<None>\"\n"
                             "select \"More settings\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_NE(Row(s.screen, "Verbose").find("[ ]"), std::string::npos) << "a checkbox without default is off\n"
                                                                     << s.screen;
  // The first session ends on the second form, so the rows of the first form need a session of
  // their own. Port is set before Enabled is switched off because that hides it, and F9 has to
  // switch Enabled on again before the Port row can be found below.
  const Session back = RunSetup(std::string(kOpen) + "set Priority = 5\nset Address = 10.0.0.1\nset Port = 860\n"
                                                     "set Enabled = 0\npress F9\n");
  ASSERT_FALSE(back.failed) << back.failure;
  struct Row_ {
    const char* prompt;
    const char* value;
  };
  for (const Row_ r : {Row_{"Enabled", "[X]"}, Row_{"Port", "[3260]"}, Row_{"Mode", "<None>"},
                       Row_{"Priority", "[0]"}, Row_{"Address", "[10.0.0.1]"}}) {
    SCOPED_TRACE(r.prompt);
    EXPECT_NE(Row(back.screen, r.prompt).find(r.value), std::string::npos) << back.screen;
  }
  EXPECT_TRUE(StoredData().empty()) << "nothing was saved";
}

TEST_F(FormBrowserTest, ScriptErrorsNameTheLine) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  // These scripts don't begin with kOpen, so the line numbers count from the first line given
  // here. The overlong address has 17 characters against a limit of 15 and is refused by the
  // script itself, before the driver can object to its form.
  const Case cases[] = {
      {"unknown command", "select \"Form Test\"\njump Enabled\n", "script:2: unknown command 'jump'"},
      {"unknown key", "press Ctrl\n", "script:1: press: no key named 'Ctrl'"},
      {"missing prompt", "select \"Form Test\"\nselect Nowhere\n", "script:2: no item \"Nowhere\" on this form"},
      {"missing text", "expect \"Nothing like this\"\n", "script:1: expected \"Nothing like this\" on the screen"},
      {"no such option", "select \"Form Test\"\nset Mode = Most\n", "no option \"Most\""},
      {"value too long", "select \"Form Test\"\nset Address = 192.168.100.200.1\n",
       "script:2: \"192.168.100.200.1\" is longer than the 15 characters the question takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session s = RunSetup(c.script);
    EXPECT_TRUE(s.failed);
    EXPECT_NE(s.failure.find(c.expected), std::string::npos) << s.failure;
  }
}

// ---------------------------------------------------------------- malformed IFR

using hii_test::Bytes;
using hii_test::PutLe16;

// A form set with a 5-byte storage, one form, a checkbox and a string of
// one character inside a suppress-if.
Bytes GoodOpcodes(UINT16 stringOffset = 1, bool closeForm = true) {
  // The opcodes take 23, 24, 6, 14, 8 and 16 bytes, followed by closing opcodes of 2 bytes each,
  // 97 bytes in all. The tests below patch single bytes by adding up these lengths, so a changed
  // length or order here moves their targets. The top bit of a length byte, set with 0x80, marks
  // an opcode that opens a scope and needs a closing one.
  Bytes b = {0x0E, 0x80 | 23};
  for (int i = 0; i < 16; ++i) b.push_back(UINT8(0x40 + i));
  PutLe16(b, 2);
  PutLe16(b, 3);
  b.push_back(0);
  b.insert(b.end(), {0x24, 24});
  for (int i = 0; i < 16; ++i) b.push_back(UINT8(0x40 + i));
  PutLe16(b, 1);
  PutLe16(b, 5);
  b.insert(b.end(), {'S', 0});
  b.insert(b.end(), {0x01, 0x80 | 6, 1, 0, 2, 0});
  b.insert(b.end(), {0x06, 14, 2, 0, 3, 0, 1, 0, 1, 0, 0, 0, 0, 0});
  b.insert(b.end(), {0x0A, 0x82, 0x12, 6, 1, 0, 0, 0});
  b.insert(b.end(), {0x1C, 16, 2, 0, 3, 0, 2, 0, 1, 0});
  // The text question takes 4 bytes, one character and its NUL. At the default offset 1 it fills
  // bytes 1 to 4 and ends exactly at the storage's 5 bytes; at offset 2 it would end at 6, one
  // byte too far.
  PutLe16(b, stringOffset);
  b.insert(b.end(), {0, 0, 1, 0});
  b.insert(b.end(), {0x29, 2});  // suppress-if
  // Scopes are closed from the inside out and an end opcode doesn't say which one it closes. When
  // this one is left out, the two that remain close the suppress-if and the form, and it is the
  // form set that stays open.
  if (closeForm) b.insert(b.end(), {0x29, 2});
  b.insert(b.end(), {0x29, 2});  // form set
  return b;
}

TEST(BrowserIfr, ReadsTheGoodForm) {
  const Bytes package = hii_test::FormsPackage(GoodOpcodes());
  std::vector<hosted::IfrFormSet> sets;
  std::string error;
  ASSERT_TRUE(hosted::ParseFormsPackage(package.data(), package.size(), sets, error)) << error;
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].stores.size(), 1u);
  EXPECT_EQ(sets[0].stores[0].name, u"S");
  ASSERT_EQ(sets[0].forms.size(), 1u);
  const auto& st = sets[0].forms[0].statements;
  ASSERT_EQ(st.size(), 2u);
  // The checkbox stands before the suppress-if and so carries no condition, while the text
  // question inside it carries one. A parser that let the scope leak either way would fail here.
  EXPECT_TRUE(st[0].conditions.empty());
  ASSERT_EQ(st[1].conditions.size(), 1u);
  EXPECT_EQ(st[1].width, 4u);  // one character and its NUL
}

TEST(BrowserIfr, RefusesMalformedFormsWithAMessage) {
  struct Case {
    const char* name;
    Bytes opcodes;
    const char* expected;
  };
  Bytes truncated = GoodOpcodes();
  // The closing opcodes make up the last 6 bytes, so cutting 8 also removes the last 2 bytes of
  // the text question, whose length byte still claims 16.
  truncated.resize(truncated.size() - 8);
  Bytes shortCheckbox = GoodOpcodes();
  // The lengths before the checkbox add up to 23 + 24 + 6 = 53, and the byte after its opcode is
  // its length. Lowering that from 14 to 10 makes the opcode too short for its kind without
  // running past the package.
  shortCheckbox[23 + 24 + 6 + 1] = 10;  // the checkbox claims 10 bytes
  Bytes strayEnd = GoodOpcodes();
  strayEnd.insert(strayEnd.end(), {0x29, 2});
  Bytes badCondition = GoodOpcodes();
  // The suppress-if starts at 23 + 24 + 6 + 14 = 67 and its own opcode takes 2 bytes, so byte 69
  // is the first opcode of its condition. The length stays 6, so the opcodes behind it keep their
  // places and the condition alone is at fault.
  badCondition[23 + 24 + 6 + 14 + 2] = 0x15;  // AND with nothing before it
  badCondition[23 + 24 + 6 + 14 + 3] = 6;
  // Byte positions in the messages count from the start of the package, with its 4-byte header.
  // The text question follows 23 + 24 + 6 + 14 + 8 = 75 bytes of opcodes, which makes it byte 79.
  const Case cases[] = {
      {"opcode past the end", truncated, "runs past the end of the package"},
      {"scope never closes", GoodOpcodes(1, false), "never closes"},
      {"offset past the store", GoodOpcodes(2),
       "question 0x2 at byte 79 at offset 2 with 4 bytes runs past the 5-byte varstore 1"},
      {"opcode shorter than its kind", shortCheckbox, "is truncated (10 bytes)"},
      {"end closing nothing", strayEnd, "closes no scope"},
      {"condition that cannot be evaluated", badCondition, "is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes package = hii_test::FormsPackage(c.opcodes);
    std::vector<hosted::IfrFormSet> sets;
    std::string error;
    EXPECT_FALSE(hosted::ParseFormsPackage(package.data(), package.size(), sets, error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // A refused package must leave no form set behind, not even the part that was read before the
    // error.
    EXPECT_TRUE(sets.empty());
  }
}

TEST(BrowserIfr, EveryTruncationAndByteMutantIsReadWithinItsBytes) {
  const Bytes good = GoodOpcodes();
  // Each position serves twice: as the length of a truncated copy, from no opcodes at all up to
  // one byte short, and as the byte to overwrite. The parser's answers aren't checked, since some
  // of these copies may still be valid; what counts is that it reads no byte outside the package.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Exactly the bytes kept: the sanitizer build sees any read past them.
    Bytes cut = hii_test::FormsPackage(Bytes(good.begin(), good.begin() + std::ptrdiff_t(n)));
    std::vector<hosted::IfrFormSet> sets;
    std::string error;
    (void)hosted::ParseFormsPackage(cut.data(), cut.size(), sets, error);
    // The four values are the extremes with and without the top bit. On a length byte they give a
    // length of 0 or 127, with or without a scope being opened.
    for (unsigned v : {0x00u, 0x7Fu, 0x80u, 0xFFu}) {
      Bytes mutant = hii_test::FormsPackage(good);
      // The first 4 bytes are the package header. Skipping them keeps the header intact, so the
      // damage lands on opcode byte n.
      mutant[4 + n] = UINT8(v);
      (void)hosted::ParseFormsPackage(mutant.data(), mutant.size(), sets, error);
    }
  }
}

TEST_F(FormBrowserTest, RoutingFindsTheDriverByThePathOfTheHeader) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = platform().hii()->Routing();
  struct Case {
    const char* name;
    const char16_t* request;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"no request", nullptr, EFI_INVALID_PARAMETER},
      {"no PATH", u"GUID=00&NAME=00&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER},
      {"PATH of half a byte", u"GUID=00&NAME=00&PATH=7&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER},
      {"PATH of no handle", u"GUID=00&NAME=00&PATH=7fff0400&OFFSET=0&WIDTH=1", EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to a string that isn't the request, so that the check after the first call can only
    // pass when the call has set it. Pointing at the start of the request means that none of it
    // was accepted, and for the missing request it has to be null.
    const CHAR16* progress = u"x";
    EFI_STRING results = nullptr;
    EXPECT_EQ(routing->ExtractConfig(routing, c.request, &progress, &results), c.status);
    EXPECT_EQ(progress, c.request);
    EXPECT_EQ(routing->RouteConfig(routing, c.request, &progress), c.status);
    // A failed call must not hand out a string, since the caller would have no reason to free one.
    EXPECT_EQ(results, nullptr);
  }
}

TEST_F(FormBrowserTest, SendFormRefusesAMalformedFormSetWithItsReason) {
  Bytes opcodes = GoodOpcodes(2);
  const Bytes list = hii_test::PackageList(EFI_GUID{}, {hii_test::FormsPackage(opcodes)});
  EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(db->NewPackageList(db, hii_test::AsList(list), nullptr, &handle), EFI_SUCCESS);
  // No script supplies keys here, so the browser is told that its input has ended. The callback is
  // taken out again below, as the browser is shared with the rest of the fixture.
  browser().SetInputEnded([] { return true; });
  EFI_BROWSER_ACTION_REQUEST request = 0;
  EFI_FORM_BROWSER2_PROTOCOL* fb = platform().hii()->Browser();
  EXPECT_EQ(fb->SendForm(fb, &handle, 1, nullptr, 0, nullptr, &request), EFI_COMPROMISED_DATA);
  // The reason is checked in two places: the exact parser message is kept by the browser for its
  // caller, and the console shows the user that the form set can't be displayed.
  EXPECT_NE(browser().LastError().find("runs past the 5-byte varstore 1"), std::string::npos) << browser().LastError();
  EXPECT_NE(platform().console().Dump().find("This form set cannot be shown:"), std::string::npos);
  browser().SetInputEnded(nullptr);
  EXPECT_EQ(db->RemovePackageList(db, handle), EFI_SUCCESS);
}

}  // namespace

// ---------------------------------------------------------------- action requests

namespace requests {

constexpr EFI_GUID kGuid = {0x1b2c3d4e, 0x5f60, 0x4a71, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};

// What the test driver stores and counts. The bytes of the storage belong to "Flag" at 0,
// "Refused" at 1 and "Deep flag" at 2. The changed counters are indexed by the low four bits of
// the question id, which keeps the ids in use, 1 to 13, apart.
struct State {
  UINT8 stored[4] = {};
  int routes = 0;
  int changed[16] = {};
  int probes = 0;  // driver-binding Supported calls for the form's handle
  EFI_HANDLE formHandle = nullptr;
  EFI_HII_HANDLE list = nullptr;  // removed by the "Vanish" action
};
// The protocol functions below are free functions and reach the running test's state through this
// pointer. It is valid from SetUp to TearDown of the requests fixture.
State* gState = nullptr;

EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* request, const CHAR16** progress,
                          EFI_STRING* results) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = hosted::Platform::Current().hii()->Routing();
  // The routing protocol does the conversion from bytes to a configuration string, so the driver
  // only has to lend its storage. The state isn't written here, and an extraction doesn't count as
  // a route.
  return routing->BlockToConfig(routing, request, gState->stored, sizeof gState->stored, results, progress);
}
EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* config, const CHAR16** progress) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = hosted::Platform::Current().hii()->Routing();
  // The size goes in as the length of the block and is overwritten by the call, so a local copy is
  // passed.
  UINTN size = sizeof gState->stored;
  // Counted before the conversion, so a route that fails is counted too. Tests that expect nothing
  // to be saved rely on this staying 0.
  ++gState->routes;
  return routing->ConfigToBlock(routing, config, gState->stored, &size, progress);
}
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION action, EFI_QUESTION_ID q, UINT8,
                           EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST* request) {
  // Refusing question 10 while it is changing is what the "Refused" checkbox is for: the browser
  // has to keep the old value and must not report the question as changed afterwards.
  if (action == EFI_BROWSER_ACTION_CHANGING) return q == 10 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  // The driver knows the standard default of "Flag" itself.
  if (action == EFI_BROWSER_ACTION_DEFAULT_STANDARD && q == 1) {
    value->b = TRUE;
    return EFI_SUCCESS;
  }
  // Requests for other defaults end here as unsupported, which leaves the browser to its own
  // rules. "Deep flag" goes off on F9 for that reason, while "Flag" goes on by the answer above.
  if (action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  ++gState->changed[q & 15];
  switch (q) {
    case 2:
      *request = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      break;
    case 3:
      *request = EFI_BROWSER_ACTION_REQUEST_EXIT;
      break;
    case 6:
      *request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD;
      break;
    case 7:
      *request = EFI_BROWSER_ACTION_REQUEST_RESET;
      break;
    case 9:
      *request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      break;
    case 12:
      *request = EFI_BROWSER_ACTION_REQUEST_RECONNECT;
      break;
    case 13: {
      // Takes the package list away while the browser is still showing its form, in the middle of
      // the callback. The handle is cleared because it names nothing from here on; the fixture's
      // own copy is checked in TearDown before it is removed.
      EFI_HII_DATABASE_PROTOCOL* db = hosted::Platform::Current().hii()->Database();
      (void)db->RemovePackageList(db, gState->list);
      gState->list = nullptr;
      break;
    }
    default:
      break;
  }
  return EFI_SUCCESS;
}

// A driver that only looks: what a reconnect of the form's handle asks.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  // The driver can be asked about other handles as well, so only questions about the form's handle
  // are counted. Answering unsupported means that nothing is ever started or has to be stopped.
  if (gState != nullptr && controller == gState->formHandle) ++gState->probes;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_UNSUPPORTED; }

Bytes Question(UINT8 op, UINT8 length, UINT16 prompt, UINT16 id, UINT16 store, UINT16 offset, UINT8 flags) {
  // Writes the 13 bytes the question kinds share: 2 for opcode and length, five 16-bit fields and
  // the flags. The caller appends the rest up to the length it passed, 1 byte for a length of 14,
  // 2 for 15 and 4 for 17, or the opcodes behind it are misread. The help is string 2 throughout.
  Bytes b = {op, length};
  PutLe16(b, prompt);
  PutLe16(b, 2);
  PutLe16(b, id);
  PutLe16(b, store);
  PutLe16(b, offset);
  b.push_back(flags);
  return b;
}

Bytes Forms() {
  Bytes b = {0x0E, 0x80 | 23};
  b.insert(b.end(), reinterpret_cast<const UINT8*>(&kGuid), reinterpret_cast<const UINT8*>(&kGuid) + 16);
  PutLe16(b, 1);
  PutLe16(b, 2);
  b.push_back(0);
  b.insert(b.end(), {0x24, 24});
  b.insert(b.end(), reinterpret_cast<const UINT8*>(&kGuid), reinterpret_cast<const UINT8*>(&kGuid) + 16);
  PutLe16(b, 1);
  PutLe16(b, 4);
  b.insert(b.end(), {'R', 0});
  b.insert(b.end(), {0x01, 0x80 | 6, 1, 0, 1, 0});
  auto add = [&](Bytes q) { b.insert(b.end(), q.begin(), q.end()); };
  Bytes flag = Question(0x06, 14, 3, 1, 1, 0, 0x04);
  flag.push_back(0);
  add(flag);
  Bytes refused = Question(0x06, 14, 10, 10, 1, 1, 0x04);
  refused.push_back(0);
  add(refused);
  Bytes reconnect = Question(0x0C, 15, 13, 12, 0, 0, 0x04);
  PutLe16(reconnect, 0);
  add(reconnect);
  Bytes vanish = Question(0x0C, 15, 14, 13, 0, 0, 0x04);
  PutLe16(vanish, 0);
  add(vanish);
  // The prompts of these four actions are numbered two above their question ids: 2, 3, 6 and 7
  // give strings 4, 5, 8 and 9, which are Submit, Exit, Discard and Reset. The ids are the cases
  // of the callback's switch, so a string inserted in the list below would put the wrong prompt on
  // an action.
  for (UINT16 q : {2, 3, 6, 7}) {
    Bytes action = Question(0x0C, 15, UINT16(q + 2), q, 0, 0, 0x04);
    PutLe16(action, 0);
    add(action);
  }
  Bytes ref = Question(0x0F, 15, 7, 8, 0, 0, 0);
  // The two bytes that complete this opcode name the form it leads to, form 2, added below.
  PutLe16(ref, 2);
  add(ref);
  b.insert(b.end(), {0x29, 2});
  b.insert(b.end(), {0x01, 0x80 | 6, 2, 0, 6, 0});
  Bytes deep = Question(0x06, 14, 12, 11, 1, 2, 0);
  deep.push_back(0);
  add(deep);
  Bytes back = Question(0x0C, 15, 11, 9, 0, 0, 0x04);
  PutLe16(back, 0);
  add(back);
  // The first pair closes the second form and the second pair the form set; the first form was
  // closed before the second one began.
  b.insert(b.end(), {0x29, 2, 0x29, 2});
  return b;
}

}  // namespace requests

// Puts a driver of its own beside the base fixture's form: a handle with a device path and config
// access, a package list registered with that handle, and a driver binding that counts probes. The
// installed interfaces point into members of the fixture, so they have to be uninstalled before it
// goes away.
class BrowserRequestsTest : public FormBrowserTest {
 protected:
  void SetUp() override {
    FormBrowserTest::SetUp();
    requests::gState = &state_;
    // The first node is 20 bytes long, 4 of header and 16 of GUID, and the 4 bytes added last end
    // the path. The vector must not change once it is installed, because the handle database holds
    // a pointer to its bytes.
    path_ = {1, 4, 20, 0};
    path_.insert(path_.end(), reinterpret_cast<const UINT8*>(&requests::kGuid),
                 reinterpret_cast<const UINT8*>(&requests::kGuid) + 16);
    path_.insert(path_.end(), {0x7F, 0xFF, 4, 0});
    ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data(),
                                                      &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access_, nullptr),
              EFI_SUCCESS);
    const Bytes list = hii_test::PackageList(
        requests::kGuid, {hii_test::StringPackage("en-US", {u"Requests", u"Help", u"Flag", u"Submit", u"Exit",
                                                            u"Second", u"Deeper", u"Discard", u"Reset", u"Refused",
                                                            u"Submit and back", u"Deep flag", u"Reconnect", u"Vanish"}),
                          hii_test::FormsPackage(requests::Forms())});
    EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
    // Registering the list with the handle made above ties the form to its driver: the path and
    // the config access protocol are found on that handle.
    ASSERT_EQ(db->NewPackageList(db, hii_test::AsList(list), handle_, &hii_), EFI_SUCCESS);
    ASSERT_EQ(bs()->InstallProtocolInterface(&bindingHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &binding_),
              EFI_SUCCESS);
    // Set after the install, since the handle exists only once that call has created it. The
    // protocol was installed by pointer, so the later values are seen through it as well.
    binding_.ImageHandle = binding_.DriverBindingHandle = bindingHandle_;
  }
  void TearDown() override {
    EXPECT_EQ(bs()->UninstallProtocolInterface(bindingHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_),
              EFI_SUCCESS);
    EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
    // The "Vanish" action may have removed the list already, and removing it a second time would
    // fail the teardown.
    if (platform().hii()->IsPackageList(hii_)) {
      EXPECT_EQ(db->RemovePackageList(db, hii_), EFI_SUCCESS);
    }
    EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data(),
                                                        &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access_, nullptr),
              EFI_SUCCESS);
    // Cleared only after the driver is uninstalled, because the uninstall calls can still lead
    // into its functions.
    requests::gState = nullptr;
    FormBrowserTest::TearDown();
  }

  requests::State state_;
  EFI_HII_CONFIG_ACCESS_PROTOCOL access_ = {requests::Extract, requests::Route, requests::Callback};
  EFI_DRIVER_BINDING_PROTOCOL binding_ = {requests::Supported, requests::Start, requests::Stop, 1, nullptr, nullptr};
  EFI_HANDLE bindingHandle_ = nullptr;
  Bytes path_;
  EFI_HANDLE handle_ = nullptr;
  EFI_HII_HANDLE hii_ = nullptr;
};

// Strings: 1 the title, 2 every help, then the prompts as Forms() names them.
TEST_F(BrowserRequestsTest, EachActionRequestDoesWhatItAsks) {
  struct Case {
    const char* name;
    const char* script;  // after the form set is open
    int routes;
    std::size_t index;  // the stored byte to look at
    UINT8 stored;
    bool reset;
    // Given a default so that the cases without a reconnect can leave it out.
    bool reconnect = false;
  };
  const Case cases[] = {
      {"SUBMIT routes the changed storage and leaves the form set",
       "set Flag = 1\nselect Submit\nexpect \"Device Manager\"\n", 1, 0, 1, false},
      {"EXIT leaves without saving", "set Flag = 1\nselect Exit\nexpect \"Device Manager\"\n", 0, 0, 0, false},
      {"FORM_DISCARD takes the change back",
       "set Flag = 1\nselect Discard\nexpect Flag\nexpect-not \"Configuration changed\"\n", 0, 0, 0, false},
      {"RESET leaves the form set and is remembered", "select Reset\nexpect \"Device Manager\"\n", 0, 0, 0, true},
      {"FORM_SUBMIT_EXIT saves and goes back",
       "select Deeper\nset \"Deep flag\" = 1\nselect \"Submit and back\"\nexpect Flag\n", 1, 2, 1, false},
      {"RECONNECT reconnects the form's handle once the form set is left",
       "select Reconnect\npress Esc\nexpect \"Device Manager\"\n", 0, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the bytes and counters of the case before, so the expected routes count from 0 in
    // each. The two handles are wiped along with them and have to be set again before the session
    // starts.
    state_ = {};
    state_.formHandle = handle_;
    state_.list = hii_;
    const Session s = RunSetup(std::string("select Requests\nexpect Flag\n") + c.script);
    EXPECT_FALSE(s.failed) << s.failure;
    EXPECT_EQ(state_.routes, c.routes);
    EXPECT_EQ(state_.stored[c.index], c.stored);
    // The case after RESET expects false again, so the flag must not outlast the session that
    // raised it.
    EXPECT_EQ(browser().ResetRequired(), c.reset);
    // Only whether the driver was probed is compared, because a reconnect may ask it more than
    // once. For the other cases this also shows that leaving the form set doesn't reconnect by
    // itself.
    EXPECT_EQ(state_.probes != 0, c.reconnect);
  }
}

TEST_F(BrowserRequestsTest, F9TakesTheDefaultADriverGivesAndSavesNothing) {
  // Starting from a set value makes the result meaningful: the box on the second form can only
  // show as off if F9, pressed on the first form, changed it.
  state_.stored[2] = 1;  // "Deep flag" on the second form, stored set
  const Session s = RunSetup("select Requests\nexpect Flag\npress F9\nexpect \"Configuration changed\"\n"
                             "select Deeper\n");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_NE(Row(s.screen, "Deep flag").find("[ ]"), std::string::npos) << s.screen;
  const Session first = RunSetup("select Requests\npress F9\n");
  ASSERT_FALSE(first.failed) << first.failure;
  EXPECT_NE(Row(first.screen, "Flag").find("[X]"), std::string::npos) << first.screen;
  EXPECT_EQ(state_.routes, 0);
  EXPECT_EQ(state_.stored[0], 0);
}

TEST_F(BrowserRequestsTest, AFormSetTakenAwayByItsCallbackIsLeft) {
  // The callback removes the list named here, so it has to be the fixture's own one. Without it
  // the form set would stay registered and the message would not come.
  state_.list = hii_;
  const Session s = RunSetup(
      "select Requests\nselect Vanish\nexpect \"This form set is no longer there.\"\npress Enter\n"
      "expect \"Device Manager\"\nexpect-not Requests\n");
  EXPECT_FALSE(s.failed) << s.failure;
  EXPECT_FALSE(platform().hii()->IsPackageList(hii_));
}

TEST_F(BrowserRequestsTest, RefusedChangingKeepsTheValueAndSkipsChanged) {
  const Session s = RunSetup("select Requests\nset Refused = 1\nexpect-not \"Configuration changed\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  // The counter proves what the screen can't: the driver was asked before the change but not told
  // of one afterwards.
  EXPECT_EQ(state_.changed[10], 0);
  EXPECT_NE(Row(s.screen, "Refused").find("[ ]"), std::string::npos) << s.screen;
}

TEST_F(FormBrowserTest, SameTitleTwiceIsChosenByItsNumber) {
  // A copy of the test form's package list, as a second port's form would be.
  EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
  // Room for one handle again, so this also confirms that the test form is the only matching list
  // before it is doubled.
  UINTN size = sizeof(EFI_HII_HANDLE);
  EFI_HII_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(db->ListPackageLists(db, 0x02, nullptr, &size, &first), EFI_SUCCESS);
  const std::vector<UINT8> copy = platform().hii()->ExportBytes(first);
  ASSERT_EQ(db->NewPackageList(db, hii_test::AsList(copy), nullptr, &second), EFI_SUCCESS);
  const Session s = RunSetup("select \"Form Test #2\"\nexpect Enabled\npress Esc\nselect \"Form Test #3\"\n");
  EXPECT_TRUE(s.failed);
  EXPECT_NE(s.failure.find("script:4: no item \"Form Test #3\""), std::string::npos) << s.failure;
  EXPECT_EQ(db->RemovePackageList(db, second), EFI_SUCCESS);
}

// A form longer than the screen: 40 checkboxes without a driver behind them.
TEST_F(FormBrowserTest, LongFormScrollsToTheHighlight) {
  // String 1 is the title and string 2 the empty help, so the item with index i gets string 3 + i
  // and reads "Item i+1": index 34 is "Item 35" with string 37.
  std::vector<std::u16string> strings = {u"Long", u""};
  Bytes b = {0x0E, 0x80 | 23};
  for (int i = 0; i < 16; ++i) b.push_back(UINT8(0x70 + i));
  PutLe16(b, 1);
  PutLe16(b, 2);
  b.push_back(0);
  b.insert(b.end(), {0x24, 24});
  for (int i = 0; i < 16; ++i) b.push_back(UINT8(0x70 + i));
  PutLe16(b, 1);
  PutLe16(b, 40);
  b.insert(b.end(), {'L', 0});
  b.insert(b.end(), {0x01, 0x80 | 6, 1, 0, 1, 0});
  for (UINT16 i = 0; i < 40; ++i) {
    strings.push_back(u"Item " + hosted::NumberText(i + 1, false));
    b.insert(b.end(), {0x06, 14});
    PutLe16(b, UINT16(3 + i));
    PutLe16(b, 2);
    PutLe16(b, UINT16(0x100 + i));
    PutLe16(b, 1);
    // Each checkbox has one byte of its own, offsets 0 to 39, which fills the 40-byte storage
    // exactly. More items need a larger storage, or the form set is refused as running past it.
    PutLe16(b, i);
    b.insert(b.end(), {0, 0});
  }
  b.insert(b.end(), {0x29, 2, 0x29, 2});
  const Bytes list =
      hii_test::PackageList(EFI_GUID{}, {hii_test::StringPackage("en-US", strings), hii_test::FormsPackage(b)});
  EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(db->NewPackageList(db, hii_test::AsList(list), nullptr, &handle), EFI_SUCCESS);
  // The item is first checked to be off the screen, so finding it afterwards shows that moving the
  // highlight scrolled the form.
  const Session s = RunSetup("select Long\nexpect-not \"Item 35\"\nset \"Item 35\" = 1\nexpect \"Item 35\"\n");
  EXPECT_FALSE(s.failed) << s.failure;
  EXPECT_NE(Row(s.screen, "Item 35").find("[X]"), std::string::npos) << s.screen;
  // The space behind the 1 keeps "Item 10" to "Item 19" from matching.
  EXPECT_EQ(Row(s.screen, "Item 1 "), "") << "the top has scrolled away";
  EXPECT_EQ(db->RemovePackageList(db, handle), EFI_SUCCESS);
}

namespace {

// Defaults of every kind the browser reads: a text's DEFAULT of type
// string, a number whose only default is of the manufacturing store, a
// checkbox whose flag is the manufacturing default, and a numeric and a
// one-of with none (their minimum, their first option).
TEST_F(FormBrowserTest, F9TakesEachKindOfDefault) {
  using requests::Question;
  const EFI_GUID guid = {0x6a7b8c9d, 0x1e2f, 0x4a3b, {0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
  Bytes b = {0x0E, 0x80 | 23};
  b.insert(b.end(), reinterpret_cast<const UINT8*>(&guid), reinterpret_cast<const UINT8*>(&guid) + 16);
  PutLe16(b, 1);
  PutLe16(b, 2);
  b.push_back(0);
  b.insert(b.end(), {0x24, 24});
  b.insert(b.end(), reinterpret_cast<const UINT8*>(&guid), reinterpret_cast<const UINT8*>(&guid) + 16);
  PutLe16(b, 1);
  PutLe16(b, 32);
  b.insert(b.end(), {'D', 0});
  b.insert(b.end(), {0x01, 0x80 | 6, 1, 0, 1, 0});
  auto add = [&](const Bytes& q) { b.insert(b.end(), q.begin(), q.end()); };
  Bytes name = Question(0x1C, 0x80 | 16, 3, 1, 1, 0, 0);
  // Up to 10 characters and a NUL take 22 bytes from offset 0, which is why the next question is
  // stored at 22. The default "fallback" has 8 characters and fits.
  name.insert(name.end(), {0, 10, 0});  // 0 to 10 characters
  name.insert(name.end(), {0x5B, 7, 0, 0, 7, 4, 0});  // standard default: string 4
  name.insert(name.end(), {0x29, 2});
  add(name);
  Bytes count = Question(0x07, 0x80 | 17, 5, 2, 1, 22, 0);
  count.insert(count.end(), {0, 2, 9, 0});  // 1 byte, 2 to 9
  // The default 7 differs from the minimum 2, so a browser that skipped the manufacturing store
  // and fell back to the minimum would show [2] and fail.
  count.insert(count.end(), {0x5B, 6, 1, 0, 0, 7});  // manufacturing default 7
  count.insert(count.end(), {0x29, 2});
  add(count);
  Bytes mfg = Question(0x06, 14, 6, 3, 1, 23, 0);
  mfg.push_back(EFI_IFR_CHECKBOX_DEFAULT_MFG);
  add(mfg);
  Bytes low = Question(0x07, 17, 7, 4, 1, 24, 0);
  // No default follows, so the minimum 3 is what F9 has to load; a plain zero would lie outside
  // the limits.
  low.insert(low.end(), {0, 3, 9, 0});
  add(low);
  Bytes pick = Question(0x05, 0x80 | 17, 8, 5, 1, 25, 0);
  pick.insert(pick.end(), {0, 0, 0xFF, 0});
  // Two options of 7 bytes: string 9, "Five", with value 5, and string 10, "Six", with value 6.
  // The first one listed is the expected default.
  pick.insert(pick.end(), {0x09, 7, 9, 0, 0, 0, 5, 0x09, 7, 10, 0, 0, 0, 6, 0x29, 2});
  add(pick);
  b.insert(b.end(), {0x29, 2, 0x29, 2});
  const Bytes list = hii_test::PackageList(
      guid, {hii_test::StringPackage("en-US", {u"Defaults", u"", u"Name", u"fallback", u"Count", u"Mfg", u"Low",
                                               u"Pick", u"Five", u"Six"}),
             hii_test::FormsPackage(b)});
  EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(db->NewPackageList(db, hii_test::AsList(list), nullptr, &handle), EFI_SUCCESS);
  // Before F9 the one-of holds 0, which is neither 5 nor 6, so it is shown as the bare number <0>.
  // The typed name differs from the default text, so both rows have to change when F9 is pressed.
  const Session s = RunSetup("select Defaults\nset Name = abc\nexpect \"[abc]\"\nexpect \"<0>\"\npress F9\n");
  EXPECT_FALSE(s.failed) << s.failure;
  struct Expected {
    const char* prompt;
    const char* value;
  };
  for (const Expected e : {Expected{"Name", "[fallback]"}, Expected{"Count", "[7]"}, Expected{"Mfg", "[X]"},
                           Expected{"Low", "[3]"}, Expected{"Pick", "<Five>"}}) {
    SCOPED_TRACE(e.prompt);
    EXPECT_NE(Row(s.screen, e.prompt).find(e.value), std::string::npos) << s.screen;
  }
  EXPECT_EQ(db->RemovePackageList(db, handle), EFI_SUCCESS);
}

}  // namespace
