/*
 * Checks the conversions between text and binary values for port names, LUNs, ISIDs and
 * hex-encoded bytes, along with widening and narrowing of strings. The table tests fill an output
 * buffer with a marker ('#' or 0xEE), make the call, then compare both the result and the markers,
 * so a write outside the permitted part shows up as well as a wrong value. Round-trip tests feed
 * one conversion's output into its inverse and compare the binary values. The ISID parser can draw
 * on a console and wait for a key, so its tests run on a fixture that supplies a platform, while
 * the others call the functions directly.
 */
#include "iscsi/IscsiTextConversions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "lib/driver/LibGlobals.h"
#include "platform/console/Console.h"
#include "platform/core/Pool.h"
#include "testing/LibraryFixture.h"

namespace {

using Bytes = std::vector<UINT8>;

// Copies a fixed-size array into a Bytes, so that six-byte ISIDs and eight-byte LUNs are compared
// through one type.
template <std::size_t N>
Bytes BytesOf(const std::array<UINT8, N>& a) {
  return Bytes(a.begin(), a.end());
}

// ---- Port names ----

TEST(MacToPortName, DigitPairsAndVlanSuffix) {
  const Bytes mac6 = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
  struct Row {
    const char* name;
    Bytes mac;
    UINT16 vlan;
    std::u16string text;
  };
  // A VLAN of 0 adds no suffix; any other value adds a backslash and four upper-case hex digits,
  // so 100, which is 0x64, gives \0064. The suffix does not depend on there being address bytes:
  // with none, VLAN 7 gives \0007 alone.
  const Row rows[] = {
      {"no VLAN", mac6, 0, u"00-1B-21-0A-BC-DE"},
      {"VLAN 100", mac6, 100, u"00-1B-21-0A-BC-DE\\0064"},
      {"VLAN 4095", mac6, 4095, u"00-1B-21-0A-BC-DE\\0FFF"},
      {"largest id", mac6, 0xFFFF, u"00-1B-21-0A-BC-DE\\FFFF"},
      {"one byte", {0xA5}, 0, u"A5"},
      {"one byte and a VLAN", {0x05}, 1, u"05\\0001"},
      {"no bytes", {}, 0, u""},
      {"no bytes and a VLAN", {}, 7, u"\\0007"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHAR16 text[PORT_NAME_UNITS + 8];
    std::fill(std::begin(text), std::end(text), u'#');
    MacToPortName(row.mac.data(), row.mac.size(), row.vlan, text);
    EXPECT_EQ(std::u16string(text), row.text);
    // The terminator sits at index size(), so size() + 1 is the first unit the call must leave
    // alone.
    EXPECT_EQ(text[row.text.size() + 1], u'#');
  }
}

TEST(MacToPortName, LongestAddressFitsTheNamedSize) {
  // The four bytes past the limit are real memory, because the second size tried below declares
  // the array at its full length.
  Bytes mac(PORT_NAME_MAC_BYTES + 4);
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = UINT8(0xF0 + i);
  std::u16string expected;
  for (std::size_t i = 0; i < PORT_NAME_MAC_BYTES; ++i) {
    // The expected text is built here digit by digit, independently of the function under test.
    // The zero in pair[3] is needed because += reads pair as a terminated string.
    CHAR16 pair[4];
    const char16_t digits[] = u"0123456789ABCDEF";
    pair[0] = digits[mac[i] >> 4];
    pair[1] = digits[mac[i] & 15];
    pair[2] = u'-';
    pair[3] = 0;
    expected += pair;
  }
  // Each pair brought a dash with it, and the last one has to go before the VLAN suffix.
  expected.pop_back();
  expected += u"\\ABCD";
  // For N address bytes the name takes 3N - 1 units, the suffix 5 and the terminator 1, so
  // PORT_NAME_UNITS must equal 3N + 5. A change to either constant alone stops the test here.
  ASSERT_EQ(expected.size() + 1, PORT_NAME_UNITS);

  // An address said to be longer than any hardware address is cut to the
  // longest one, so the text still fits.
  for (UINTN size : {PORT_NAME_MAC_BYTES, PORT_NAME_MAC_BYTES + 4}) {
    SCOPED_TRACE(size);
    CHAR16 text[PORT_NAME_UNITS + 8];
    std::fill(std::begin(text), std::end(text), u'#');
    MacToPortName(mac.data(), size, 0xABCD, text);
    EXPECT_EQ(std::u16string(text), expected);
    for (UINTN i = PORT_NAME_UNITS; i < PORT_NAME_UNITS + 8; ++i) EXPECT_EQ(text[i], u'#');
  }
}

// ---- LUNs ----

std::u16string LunText(const std::array<UINT8, 8>& lun) {
  // The four units past LUN_TEXT_UNITS hold markers, so each caller of this helper also checks
  // that the text stays within its named size.
  CHAR16 text[LUN_TEXT_UNITS + 4];
  std::fill(std::begin(text), std::end(text), u'#');
  LunToText(lun.data(), text);
  for (UINTN i = LUN_TEXT_UNITS; i < LUN_TEXT_UNITS + 4; ++i) EXPECT_EQ(text[i], u'#');
  return text;
}

TEST(LunToText, GroupsWithoutLeadingZerosOrTrailingZeroGroups) {
  struct Row {
    std::array<UINT8, 8> lun;
    std::u16string text;
  };
  // Each group is two bytes, high byte first: 01 56 reads as 0x0156 and prints as 156. Zero groups
  // at the end are dropped, but one in front of a non-zero group stays as 0 to keep the later
  // groups in place. An all-zero LUN still prints a single 0.
  const Row rows[] = {
      {{0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99}, u"4752-3A4F-6B7E-2F99"},
      {{0x67, 0x34, 0x00, 0x09, 0x01, 0x56, 0x01, 0x27}, u"6734-9-156-127"},
      {{0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, u"10"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, u"0"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}, u"0-0-5"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, u"1-0-0-1"},
      {{0x10, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00}, u"1000-100-10"},  // trailing zeros stay
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, u"FFFF-FFFF-FFFF-FFFF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
    EXPECT_EQ(LunText(row.lun), row.text);
  }
}

TEST(TextToLun, AcceptsUpToFourGroupsOfFourDigits) {
  struct Row {
    const char* text;
    std::array<UINT8, 8> lun;
  };
  // Groups fill the LUN from the front and absent ones become zero, so "5-" gives 00 05 followed
  // by six zero bytes, and an empty text gives LUN 0.
  const Row rows[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"4752-3A4F-6B7E-2F99", {0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99}},
      {"4752-3a4f-6b7e-2f99", {0x47, 0x52, 0x3A, 0x4F, 0x6B, 0x7E, 0x2F, 0x99}},
      {"10", {0x00, 0x10, 0, 0, 0, 0, 0, 0}},
      {"0-0-5", {0, 0, 0, 0, 0x00, 0x05, 0, 0}},
      {"5-", {0x00, 0x05, 0, 0, 0, 0, 0, 0}},
      {"1-2-3-", {0, 1, 0, 2, 0, 3, 0, 0}},
      {"0001-00", {0, 1, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    UINT8 lun[8];
    // With 0xEE underneath, the zeros expected for absent groups must have been written by the
    // call.
    std::memset(lun, 0xEE, sizeof lun);
    ASSERT_EQ(TextToLun(row.text, lun), EFI_SUCCESS);
    EXPECT_EQ(BytesOf(std::to_array(lun)), BytesOf(row.lun));
  }
}

TEST(TextToLun, RefusesMalformedTextsAndLeavesTheLun) {
  // The limits count digits and groups, not values: "00000" has a fifth digit and "1-2-3-4-0" a
  // fifth group, so both are refused although the excess is zero.
  const char* const texts[] = {"-5",   "1--2", "12345", "1-2-3-4-5", "1-2-3-4-", "-",     "1 2",
                               " 1",   "1:2",  "0x10",  "1g",        "+1",       "00000", "1-2-3-4-0"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // In "1-2-3-4-5" four good groups come before the fault, so a parser that stored groups as it
    // read them would fail here.
    UINT8 lun[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(TextToLun(text, lun), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bytes(lun, lun + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  UINT8 lun[8];
  EXPECT_EQ(TextToLun(nullptr, lun), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToLun("1", nullptr), EFI_INVALID_PARAMETER);
}

// Every LUN text goes back to the same eight bytes: the structured values
// meet every trimming rule in every group, the pseudo-random ones the rest.
TEST(LunToText, TextToLunTakesItBack) {
  // Seven values in four groups make 7 * 7 * 7 * 7 = 2401 LUNs, with zero digits before, after and
  // on both sides of the non-zero ones.
  const UINT16 values[] = {0x0000, 0x0001, 0x0010, 0x0100, 0x1000, 0x00F0, 0xFFFF};
  std::vector<std::array<UINT8, 8>> luns;
  for (UINT16 a : values)
    for (UINT16 b : values)
      for (UINT16 c : values)
        for (UINT16 d : values)
          luns.push_back({UINT8(a >> 8), UINT8(a), UINT8(b >> 8), UINT8(b), UINT8(c >> 8), UINT8(c),
                          UINT8(d >> 8), UINT8(d)});
  // The fixed start value gives the same 2000 LUNs on each run. The unsigned multiplication below
  // wraps modulo 2^64, which is well defined.
  UINT64 state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::array<UINT8, 8> lun;
    for (int j = 0; j < 8; ++j) lun[j] = UINT8(state >> (8 * j));
    luns.push_back(lun);
  }
  for (const auto& lun : luns) {
    std::u16string wide = LunText(lun);
    CHAR8 ascii[LUN_TEXT_UNITS];
    WideToAscii(wide.c_str(), ascii);
    UINT8 back[8];
    // This must be an ASSERT: back is uninitialised, so comparing it after a refusal would read
    // indeterminate bytes.
    ASSERT_EQ(TextToLun(ascii, back), EFI_SUCCESS) << ascii;
    ASSERT_EQ(BytesOf(std::to_array(back)), BytesOf(lun)) << ascii;
  }
}

// Random texts against the grammar: one to four groups of one to four hex
// digits joined by "-", a last "-" only after fewer than four groups. What
// is accepted goes back to a text that reads as the same LUN.
TEST(TextToLun, RandomTextsFollowTheGrammar) {
  const std::regex grammar(
      R"(^$|^[0-9A-Fa-f]{1,4}(-[0-9A-Fa-f]{1,4}){0,3}$|^[0-9A-Fa-f]{1,4}(-[0-9A-Fa-f]{1,4}){0,2}-$)");
  // Repeated zeros and dashes make group breaks and zero groups more frequent, while g, x and the
  // blank are invalid anywhere. Lengths run from 0 to 23, past the 19 characters of the longest
  // valid text.
  const std::string alphabet = "0123456789abcdefABCDEF0000------g x";
  // The standard fixes the sequence of mt19937 for a given seed, so a failing text comes up again
  // on the next run.
  std::mt19937 random(2718);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = int(random() % 24); n > 0; --n) text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(text);
    bool valid = std::regex_match(text, grammar);
    UINT8 lun[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(TextToLun(text.c_str(), lun), valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    if (!valid) {
      ASSERT_EQ(Bytes(lun, lun + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
      continue;
    }
    ++accepted;
    CHAR16 wide[LUN_TEXT_UNITS];
    CHAR8 ascii[LUN_TEXT_UNITS];
    LunToText(lun, wide);
    WideToAscii(wide, ascii);
    UINT8 back[8];
    ASSERT_EQ(TextToLun(ascii, back), EFI_SUCCESS) << ascii;
    // The LUNs are compared and not the texts, since the text may change on the way: "0001-00"
    // comes back as "1".
    ASSERT_EQ(Bytes(back, back + 8), Bytes(lun, lun + 8)) << ascii;
  }
  EXPECT_GT(accepted, 100) << "the generator should reach both outcomes";
}

TEST(TrimChar, RemovesLeadingAndTrailingOccurrencesOnly) {
  struct Row {
    std::u16string text;
    CHAR16 trimmed;
    std::u16string result;
  };
  // Only the runs at the two ends go. In "00A0B00" the inner zero stays, and in "010-" the dash
  // shields the zero before it.
  const Row rows[] = {
      {u"", u'0', u""},          {u"0000", u'0', u""},        {u"00A0B00", u'0', u"A0B"},
      {u"A0", u'0', u"A"},       {u"0A", u'0', u"A"},         {u"ABC", u'0', u"ABC"},
      {u"  iqn  ", u' ', u"iqn"}, {u"0", u'0', u""},          {u"010-", u'0', u"10-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
    CHAR16 text[16];
    std::fill(std::begin(text), std::end(text), u'#');
    std::copy(row.text.begin(), row.text.end(), text);
    text[row.text.size()] = 0;
    TrimChar(text, row.trimmed);
    EXPECT_EQ(std::u16string(text), row.result);
    // Trimming works in place and can only shorten the text, so the unit after the original
    // terminator must keep its marker.
    EXPECT_EQ(text[row.text.size() + 1], u'#');
  }
  // There is no result to compare; the call just has to return.
  TrimChar(nullptr, u'0');
}

// ---- ISIDs ----

TEST(IsidToText, TwelveUpperCaseDigits) {
  // The bytes 0A, 0D and 01 need their leading zero, which LUN groups would drop: an ISID text has
  // two digits per byte.
  const UINT8 isid[6] = {0x0A, 0xBB, 0xCC, 0x0D, 0xE0, 0x01};
  CHAR16 text[ISID_TEXT_UNITS + 2];
  std::fill(std::begin(text), std::end(text), u'#');
  ASSERT_EQ(IsidToText(isid, text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"0ABBCC0DE001");
  EXPECT_EQ(text[ISID_TEXT_UNITS], u'#');
  EXPECT_EQ(IsidToText(nullptr, text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IsidToText(isid, nullptr), EFI_INVALID_PARAMETER);
}

// The refused length shows its pop-up on the hosted console, so these run
// on a platform whose pool and console the library reaches.
class TextToIsidTest : public testing_support::LibraryTest {
 protected:
  hosted::Console& console() { return platform().console(); }
  // Searches row by row, so a text broken across two rows would not be found.
  bool ScreenShows(const std::u16string& text) {
    for (UINTN row = 0; row < console().Rows(); ++row)
      if (console().RowText(row).find(text) != std::u16string::npos) return true;
    return false;
  }
};

TEST_F(TextToIsidTest, SixCharactersSetTheLastThreeBytes) {
  struct Row {
    const CHAR16* text;
    std::array<UINT8, 6> isid;
  };
  // The first three bytes stay as they were. In the last row the pairs are "1G", "ZZ" and " 2",
  // giving 01, 00 and 02: the blank before the 2 is passed over.
  const Row rows[] = {
      {u"F07901", {0x0A, 0xBB, 0xCC, 0xF0, 0x79, 0x01}},
      {u"f07901", {0x0A, 0xBB, 0xCC, 0xF0, 0x79, 0x01}},
      {u"000000", {0x0A, 0xBB, 0xCC, 0x00, 0x00, 0x00}},
      // A pair is read up to its first non-digit; no leading digit gives 0.
      {u"1GZZ 2", {0x0A, 0xBB, 0xCC, 0x01, 0x00, 0x02}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text, row.text + 6));
    UINT8 isid[6] = {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    ASSERT_EQ(TextToIsid(row.text, isid), EFI_SUCCESS);
    EXPECT_EQ(BytesOf(std::to_array(isid)), BytesOf(row.isid));
  }
  EXPECT_FALSE(ScreenShows(u"Error!"));
  // An accepted text needs no pool memory, so the count is still zero after all the rows.
  EXPECT_EQ(platform().pool().AllocationAttempts(), 0u);
}

TEST_F(TextToIsidTest, OtherLengthsShowThePopupWaitForAKeyAndChangeNothing) {
  // The lengths are 0, 4, 5, 7 and 12. Even a complete twelve-digit ISID is refused, as the call
  // takes just the last three bytes.
  const CHAR16* const texts[] = {u"", u"F079", u"F0790", u"F07901A", u"0ABBCCF07901"};
  for (const CHAR16* text : texts) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    console().SetModes({{80, 25}});  // a clean screen
    // The key must be queued before the call, because the pop-up waits for it inside TextToIsid.
    console().QueueKey(u'\r');
    UINT8 isid[6] = {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(TextToIsid(text, isid), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bytes(isid, isid + 6), (Bytes{0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_TRUE(ScreenShows(u"Error! Input is incorrect, please input 6 hex numbers!")) << console().Dump();
    EXPECT_EQ(console().QueuedKeys(), 0u) << "the pop-up waits for the user's key";
  }
}

// The status must not depend on drawing the pop-up: with the pool failing, the caller still gets
// EFI_INVALID_PARAMETER and not a memory error.
TEST_F(TextToIsidTest, RefusalStandsWhenThePopupCannotAllocate) {
  platform().pool().FailAllocation(1, /*sticky=*/true);
  console().QueueKey(u'\r');
  UINT8 isid[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(TextToIsid(u"F0", isid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bytes(isid, isid + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  platform().pool().FailAllocation(0);
}

TEST_F(TextToIsidTest, NullArgumentsAreRefusedWithoutAPopup) {
  UINT8 isid[6] = {};
  EXPECT_EQ(TextToIsid(nullptr, isid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToIsid(u"F07901", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(ScreenShows(u"Error!"));
}

TEST_F(TextToIsidTest, IsidToTextTakesBackTheUserPart) {
  const UINT8 isid[6] = {0x80, 0x12, 0x34, 0x56, 0x78, 0x9A};
  CHAR16 text[ISID_TEXT_UNITS];
  ASSERT_EQ(IsidToText(isid, text), EFI_SUCCESS);
  UINT8 back[6] = {0x80, 0x12, 0x34, 0, 0, 0};
  // Skipping six digits passes over the first three bytes and leaves "56789A". Those three bytes
  // are preset in back because TextToIsid does not write them.
  ASSERT_EQ(TextToIsid(text + 6, back), EFI_SUCCESS);
  EXPECT_EQ(BytesOf(std::to_array(back)), BytesOf(std::to_array(isid)));
}

// ---- CHAP values ----

TEST(BytesToHexText, PrefixedUpperCaseDigitsAndTheSizeNeeded) {
  struct Row {
    const char* name;
    Bytes bytes;
    UINTN size;
    EFI_STATUS status;
    UINTN sizeAfter;
    std::string text;  // on success
  };
  // The size needed is 2 * count + 3: the 0x prefix, two digits per byte and the terminator. Two
  // bytes need 7 and sixteen need 35.
  const Row rows[] = {
      {"exact size", {0x01, 0xAB}, 7, EFI_SUCCESS, 7, "0x01AB"},
      {"one short", {0x01, 0xAB}, 6, EFI_BUFFER_TOO_SMALL, 7, ""},
      {"zero size", {0x01, 0xAB}, 0, EFI_BUFFER_TOO_SMALL, 7, ""},
      {"larger buffer", {0xFF}, 40, EFI_SUCCESS, 5, "0xFF"},
      {"MD5 response", Bytes(16, 0x5A), 35, EFI_SUCCESS, 35, "0x5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // At 64 bytes the buffer exceeds each size passed in, so a write beyond the stated size lands
    // in the markers and not outside the string.
    std::string buffer(64, '#');
    UINTN size = row.size;
    ASSERT_EQ(BytesToHexText(row.bytes.data(), row.bytes.size(), buffer.data(), &size), row.status);
    // The size goes in as the capacity and comes out as the size needed, on success as well as
    // when the buffer is too small.
    EXPECT_EQ(size, row.sizeAfter);
    if (row.status == EFI_SUCCESS) {
      EXPECT_EQ(std::string(buffer.c_str()), row.text);
      EXPECT_EQ(buffer[row.sizeAfter], '#');
    } else {
      EXPECT_EQ(buffer, std::string(64, '#'));
    }
  }
}

TEST(BytesToHexText, RefusesMissingArgumentsAndImpossibleCounts) {
  UINT8 byte = 1;
  CHAR8 text[8];
  UINTN size = sizeof text;
  EXPECT_EQ(BytesToHexText(nullptr, 1, text, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BytesToHexText(&byte, 0, text, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BytesToHexText(&byte, 1, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BytesToHexText(&byte, 1, text, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, sizeof text);
  // 2 * Count + 3 would wrap to a small size that a buffer could pass for.
  size = sizeof text;
  // Half the largest UINTN, doubled, is 2 below the wrap-around, and adding 3 makes it 1. Eight
  // bytes would then seem enough for a count far beyond the single byte supplied.
  EXPECT_EQ(BytesToHexText(&byte, ~UINTN(0) / 2, text, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, sizeof text);
}

TEST(HexTextToBytes, DigitPairsWithAnOptionalPrefix) {
  struct Row {
    const char* text;
    Bytes bytes;
  };
  // The prefix counts only at the very start: "00x12" reads 00 and stops at the x. Stopping early
  // is still a success, and the count tells how many bytes were read.
  const Row rows[] = {
      {"0x01AB", {0x01, 0xAB}},
      {"0X01ab", {0x01, 0xAB}},
      {"01AB", {0x01, 0xAB}},
      {"ABC", {0xAB, 0x0C}},  // an odd last digit is the whole byte
      {"0xA", {0x0A}},
      {"", {}},
      {"0x", {}},
      {"12G4", {0x12}},  // stops at the first non-digit
      {"x12", {}},       // an x without its 0 is not a prefix
      {"00x12", {0x00}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    UINT8 bytes[8];
    std::memset(bytes, 0xEE, sizeof bytes);
    UINTN count = sizeof bytes;
    ASSERT_EQ(HexTextToBytes(bytes, &count, row.text), EFI_SUCCESS);
    EXPECT_EQ(Bytes(bytes, bytes + count), row.bytes);
    for (UINTN i = count; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0xEE);
  }
}

TEST(HexTextToBytes, TooManyDigitsWriteNothingPastTheCapacity) {
  struct Row {
    const char* text;
    UINTN capacity;
    Bytes written;  // the first `capacity` bytes afterwards
  };
  // The bytes that fit are stored before the refusal: "0x01ABCD" holds three bytes, so with room
  // for two, 01 and AB are written. The count stays at the capacity and does not report the size
  // needed, unlike in BytesToHexText.
  const Row rows[] = {
      {"0x01ABCD", 2, {0x01, 0xAB}},
      {"ABC", 1, {0xAB}},  // the odd digit still needs a byte
      {"A", 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    UINT8 bytes[8];
    std::memset(bytes, 0xEE, sizeof bytes);
    UINTN count = row.capacity;
    EXPECT_EQ(HexTextToBytes(bytes, &count, row.text), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, row.capacity);
    EXPECT_EQ(Bytes(bytes, bytes + row.capacity), row.written);
    for (UINTN i = row.capacity; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0xEE);
  }
}

TEST(HexTextToBytes, TakesBackWhatBytesToHexTextWrites) {
  Bytes value(1024);
  // As 7 is odd, i * 7 + 3 runs through all 256 byte values before repeating, four times over the
  // 1024 bytes.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = UINT8(i * 7 + 3);
  std::string text(2 * value.size() + 3, '#');
  UINTN size = text.size();
  ASSERT_EQ(BytesToHexText(value.data(), value.size(), text.data(), &size), EFI_SUCCESS);
  Bytes back(value.size());
  UINTN count = back.size();
  ASSERT_EQ(HexTextToBytes(back.data(), &count, text.c_str()), EFI_SUCCESS);
  EXPECT_EQ(count, value.size());
  EXPECT_EQ(back, value);
}

// ---- Widening and narrowing ----

TEST(AsciiToWide, EveryByteRoundTripsThroughWideToAscii) {
  // Zero is left out because it would end the string.
  std::string all;
  for (int c = 1; c < 256; ++c) all += char(c);
  std::vector<CHAR16> wide(all.size() + 2, u'#');
  AsciiToWide(all.c_str(), wide.data());
  // The cast through UINT8 matters where char is signed: 0xE9 must widen to 0x00E9, not to 0xFFE9.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(wide[i], CHAR16(UINT8(all[i]))) << i;
  EXPECT_EQ(wide[all.size()], 0);
  EXPECT_EQ(wide[all.size() + 1], u'#');

  std::string narrow(all.size() + 2, '#');
  WideToAscii(wide.data(), narrow.data());
  EXPECT_EQ(std::string(narrow.c_str()), all);
  EXPECT_EQ(narrow[all.size() + 1], '#');
}

TEST(WideToAscii, UnitsBeyondOneByteNeitherEndTheTextNorPassForAscii) {
  CHAR8 narrow[16];
  std::memset(narrow, '#', sizeof narrow);
  // Keeping just the low byte would turn U+3000 into 0 and end the text early, U+0131 into the
  // digit 1 and U+0141 into the letter A. Each must come out as a question mark instead.
  WideToAscii(u"a\u3000b\u0131c\u0141", narrow);
  EXPECT_EQ(std::string(narrow), "a?b?c?");
  EXPECT_EQ(narrow[7], '#');

  // An empty text still writes its terminator, and nothing after it.
  CHAR16 wide[2] = {u'#', u'#'};
  AsciiToWide("", wide);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[1], u'#');
}

}  // namespace
