/*
 * Checks the initiator name rules at two levels: CheckIscsiName on plain buffers, and the
 * protocol's Set and Get with the stored variable beneath them. Set runs the same check before it
 * stores, so the first tests fix which names pass and the later ones what a refusal leaves behind.
 * The fixture also reaches the variable behind the protocol's back: Stored shows what Set really
 * kept, and Seed plants values that Set would have refused, to try Get on them.
 */
#include "iscsi/IscsiInitiatorName.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "iscsi/IscsiConfigTestFixture.h"
#include "iscsi/IscsiNameCheck.h"

namespace {

using iscsi_config_test::Bytes;
using iscsi_config_test::IscsiConfigTest;

// Both the status and the bytes are compared, because the check lowers in place even when it
// refuses. The eui and naa names come back fully lowered and still refused for their prefix, while
// a forbidden character stops the lowering where it stands.
TEST(IscsiNameCheck, OnlyIqnNamesOfTheAllowedCharactersPass) {
  struct Case {
    const char* name;
    const char* text;
    EFI_STATUS status;
    const char* after;  // the bytes once checked
  };
  const Case cases[] = {
      {"upper case is lowered", "IQN.2000-01.X.Y:Target", EFI_SUCCESS, "iqn.2000-01.x.y:target"},
      {"shortest", "iqn.", EFI_SUCCESS, "iqn."},
      {"eui form", "eui.0123456789ABCDEF", EFI_PROTOCOL_ERROR, "eui.0123456789abcdef"},
      {"three characters", "iqn", EFI_PROTOCOL_ERROR, "iqn"},
      {"underscore", "iqn.a_B", EFI_PROTOCOL_ERROR, "iqn.a_B"},  // lowered up to the refused byte
      {"blank", "iqn.a b", EFI_PROTOCOL_ERROR, "iqn.a b"},
      {"no dot after iqn", "iqnx", EFI_PROTOCOL_ERROR, "iqnx"},
      {"naa form", "naa.52004567BA64678D", EFI_PROTOCOL_ERROR, "naa.52004567ba64678d"},
      {"empty", "", EFI_PROTOCOL_ERROR, ""},
      {"byte above ASCII", "iqn.\xC3\xA9", EFI_PROTOCOL_ERROR, "iqn.\xC3\xA9"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string text = row.text;
    // The length leaves the terminator out, unlike the size given to Set, which counts it.
    EXPECT_EQ(CheckIscsiName(text.data(), text.size()), row.status);
    EXPECT_EQ(text, row.after);
  }
}

TEST(IscsiNameCheck, OnlyTheGivenLengthIsLookedAtAndANulInsideIsRefused) {
  char name[] = "IQN.ABC_!";
  // Seven bytes are "IQN.ABC"; the underscore and exclamation mark after them would be refused if
  // they were looked at.
  EXPECT_EQ(CheckIscsiName(name, 7), EFI_SUCCESS);
  EXPECT_STREQ(name, "iqn.abc_!");
  char withNul[] = "iqn.a\0b";
  // Here the seven bytes include the NUL and the letter after it, so the check goes by the length
  // and does not stop at a terminator.
  EXPECT_EQ(CheckIscsiName(withNul, 7), EFI_PROTOCOL_ERROR);
}

// Size bytes: letters and the terminator.
Bytes LongName(std::size_t size) {
  // The size must be at least 1, since back() needs an element. The result is properly terminated,
  // so its length is the one thing wrong with it as a C string.
  Bytes name(size, 'a');
  name.back() = 0;
  return name;
}

class InitiatorNameTest : public IscsiConfigTest {
 protected:
  // The text is padded with NULs up to the size, so Set never reads past the string. Both
  // arguments are copies: a test that checks the lowered buffer or the corrected size has to call
  // the protocol itself.
  EFI_STATUS Set(std::string text, UINTN size) {
    text.resize(std::max<std::size_t>(text.size(), size), '\0');
    return IscsiInitiatorName.Set(&IscsiInitiatorName, &size, text.data());
  }
  EFI_STATUS Set(const std::string& text) { return Set(text, text.size() + 1); }
  std::optional<Bytes> StoredName() {
    return Stored(ISCSI_INITIATOR_NAME_VARIABLE_NAME, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
  }
  static Bytes Text(const std::string& text) { return Bytes(text.c_str(), text.c_str() + text.size() + 1); }
};

TEST_F(InitiatorNameTest, ASetNameIsStoredLoweredAndComesBackAfterARestart) {
  char name[] = "IQN.2000-01.X.Y:Target";
  // 22 characters and the terminator.
  UINTN size = 23;
  ASSERT_EQ(IscsiInitiatorName.Set(&IscsiInitiatorName, &size, name), EFI_SUCCESS);
  EXPECT_STREQ(name, "iqn.2000-01.x.y:target");  // the caller's buffer is lowered too
  EXPECT_EQ(StoredName(), Text("iqn.2000-01.x.y:target"));
  // Non-volatile (1) and boot service access (2), without runtime access (4).
  EXPECT_EQ(Store().Find(ISCSI_INITIATOR_NAME_VARIABLE_NAME, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID)->attributes, 3u);

  Restart();
  char read[ISCSI_NAME_MAX_SIZE];
  size = sizeof read;
  ASSERT_EQ(IscsiInitiatorName.Get(&IscsiInitiatorName, &size, read), EFI_SUCCESS);
  EXPECT_EQ(size, 23u);
  EXPECT_STREQ(read, "iqn.2000-01.x.y:target");
}

TEST_F(InitiatorNameTest, GetAnswersNotFoundBeforeASetAndTheSizeToASmallBuffer) {
  char read[ISCSI_NAME_MAX_SIZE];
  UINTN size = sizeof read;
  EXPECT_EQ(IscsiInitiatorName.Get(&IscsiInitiatorName, &size, read), EFI_NOT_FOUND);

  ASSERT_EQ(Set("iqn.2000-01.x.y:target"), EFI_SUCCESS);
  // Filled with a marker and without a terminator, so it is compared by length. The marker shows
  // that a refused Get writes no part of the name.
  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof small;
  EXPECT_EQ(IscsiInitiatorName.Get(&IscsiInitiatorName, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 23u);
  EXPECT_EQ(std::string(small, 4), "xxxx");
  // The size just reported is enough: a buffer of exactly 23 bytes succeeds.
  size = 23;
  EXPECT_EQ(IscsiInitiatorName.Get(&IscsiInitiatorName, &size, read), EFI_SUCCESS);
  EXPECT_STREQ(read, "iqn.2000-01.x.y:target");
}

TEST_F(InitiatorNameTest, TheSizeIsCappedAtTheLongestName) {
  const std::string longest = "iqn." + std::string(219, 'a');  // 223 characters
  std::string tooLong = longest + "a";
  UINTN size = tooLong.size() + 1;  // 225
  EXPECT_EQ(IscsiInitiatorName.Set(&IscsiInitiatorName, &size, tooLong.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 224u);
  EXPECT_FALSE(StoredName().has_value());

  // The other side of the limit: 223 characters and the terminator make exactly 224 bytes, which
  // are accepted.
  EXPECT_EQ(Set(longest), EFI_SUCCESS);
  EXPECT_EQ(StoredName(), Text(longest));
}

// A refused name never replaces the stored one.
TEST_F(InitiatorNameTest, ARefusedNameLeavesTheStoredOne) {
  ASSERT_EQ(Set("iqn.2000-01.x.y:target"), EFI_SUCCESS);
  struct Case {
    const char* name;
    std::string text;
    UINTN size;
    EFI_STATUS status;
  };
  // Most rows fail in CheckIscsiName. In the last, size 7 gives a length of 6, so "iqn.ab" passes
  // the check and the refusal comes from the seventh byte, a 'c' where the terminator has to be;
  // hence the different status.
  const Case cases[] = {
      {"eui form", "eui.0123456789ABCDEF", 21, EFI_PROTOCOL_ERROR},
      {"too short", "iqn", 4, EFI_PROTOCOL_ERROR},
      {"underscore", "iqn.a_b", 8, EFI_PROTOCOL_ERROR},
      {"blank", "iqn.a b", 8, EFI_PROTOCOL_ERROR},
      {"size 1, the empty name", "", 1, EFI_PROTOCOL_ERROR},
      {"size 0", "", 0, EFI_PROTOCOL_ERROR},
      {"size that leaves the terminator out", "iqn.abc", 7, EFI_INVALID_PARAMETER},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Set(row.text, row.size), row.status);
    EXPECT_EQ(StoredName(), Text("iqn.2000-01.x.y:target"));
  }
}

// Size 0 must not be read as a name of the largest length: nothing beyond
// the caller's (empty) name is looked at or lowered.
TEST_F(InitiatorNameTest, ASizeOfZeroTouchesNoByteOfTheBuffer) {
  // Upper-case letters make any lowering visible. They spell an acceptable prefix, so a length
  // taken from the buffer and not from the size would show as well.
  char buffer[8] = {'I', 'Q', 'N', '.', 'A', 'B', 'C', 0};
  UINTN size = 0;
  EXPECT_EQ(IscsiInitiatorName.Set(&IscsiInitiatorName, &size, buffer), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(std::string(buffer), "IQN.ABC");
  EXPECT_EQ(size, 0u);
}

TEST_F(InitiatorNameTest, NullArgumentsAreRefused) {
  char buffer[ISCSI_NAME_MAX_SIZE] = "iqn.a";
  UINTN size = sizeof buffer;
  EXPECT_EQ(IscsiInitiatorName.Get(&IscsiInitiatorName, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IscsiInitiatorName.Get(&IscsiInitiatorName, &size, nullptr), EFI_INVALID_PARAMETER);
  // Size 6 fits "iqn.a" and its terminator, so the null pointer is the one reason left to refuse
  // these calls.
  size = 6;
  EXPECT_EQ(IscsiInitiatorName.Set(&IscsiInitiatorName, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IscsiInitiatorName.Set(&IscsiInitiatorName, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(StoredName().has_value());
}

// Readers keep the name in a 224-byte buffer and read to its terminator:
// a stored value they could run off is not handed out as a name.
TEST_F(InitiatorNameTest, AStoredValueThatIsNotANameIsNotHandedOut) {
  struct Case {
    const char* name;
    Bytes stored;
  };
  const Case cases[] = {
      {"no terminator", Bytes{'i', 'q', 'n', '.', 'a'}},
      {"longer than any name", LongName(300)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Seed(ISCSI_INITIATOR_NAME_VARIABLE_NAME, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, row.stored);
    // Larger than both stored values, so the variable is read in full and the refusal comes from
    // Get's own checks. The fill value shows how far the clearing goes: over the stored bytes and
    // not one further.
    char buffer[512];
    std::memset(buffer, 0x11, sizeof buffer);
    UINTN size = sizeof buffer;
    EXPECT_EQ(IscsiInitiatorName.Get(&IscsiInitiatorName, &size, buffer), EFI_COMPROMISED_DATA);
    EXPECT_EQ(Bytes(buffer, buffer + row.stored.size()), Bytes(row.stored.size(), 0));
    EXPECT_EQ(static_cast<UINT8>(buffer[row.stored.size()]), 0x11);
  }
  // Asked with the readers' buffer, the long value is only reported.
  char buffer[ISCSI_NAME_MAX_SIZE];
  // The variable still holds the last row's 300 bytes, more than the 224 offered, so the read
  // fails on size before the name is judged.
  UINTN size = sizeof buffer;
  EXPECT_EQ(IscsiInitiatorName.Get(&IscsiInitiatorName, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 300u);
}

}  // namespace
