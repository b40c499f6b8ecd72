/*
 * Checks the string routines and number parsers with literal inputs, mostly in tables whose row
 * name is traced on failure. The copying tests fill the buffer with a sentinel first, so they
 * catch a write too far as well as a missing one. Both hexadecimal parsers run over the same rows,
 * and so do the bounded and unbounded ASCII comparisons.
 */
#include "lib/base/String.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr UINT64 kMax = ~UINT64(0);

TEST(WideStr, LengthCopyAndAppend) {
  CHAR16 buffer[16];
  EXPECT_EQ(WideStrLength(u""), 0u);
  EXPECT_EQ(WideStrLength(u"eth0"), 4u);
  // The copying routines must return the destination itself, so the pointers are compared here and
  // the text separately.
  EXPECT_EQ(WideStrCopy(buffer, u"Port"), buffer);
  EXPECT_EQ(std::u16string(buffer), u"Port");
  EXPECT_EQ(WideStrAppend(buffer, u" 1"), buffer);
  EXPECT_EQ(std::u16string(buffer), u"Port 1");
  WideStrAppend(buffer, u"");
  EXPECT_EQ(std::u16string(buffer), u"Port 1");
}

TEST(WideStr, CopyNFillsExactlyNPositions) {
  struct Row {
    const char* name;
    const CHAR16* source;
    UINTN n;
    std::u16string expected;  // all of the first n positions, then the sentinel
  };
  // The explicit lengths in some rows are needed because a std::u16string built from a bare
  // literal would stop at the first embedded zero.
  const Row rows[] = {
      {"shorter source is zero-filled", u"ab", 5, std::u16string(u"ab\0\0\0#", 6)},
      {"source of n characters is not terminated", u"abc", 3, u"abc#"},
      {"longer source is cut", u"abcdef", 3, u"abc#"},
      {"n of 0 writes nothing", u"abc", 0, u"#"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHAR16 buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(WideStrCopyN(buffer, row.source, row.n), buffer);
    // Reads one position beyond n, where the sentinel must have survived. The explicit count also
    // allows for rows that leave no terminator to stop at.
    EXPECT_EQ(std::u16string(buffer, row.n + 1), row.expected);
  }
}

TEST(WideStr, AppendNAlwaysTerminatesAfterN) {
  struct Row {
    const char* name;
    const CHAR16* source;
    UINTN n;
    std::u16string expected;  // first 3 + n + 1 positions, then the sentinel
  };
  // The terminator always lands at index 3 + n. For "de" with n 3 the result is "abcde", one fill
  // zero at index 5, the terminator at 6 and the sentinel at 7.
  const Row rows[] = {
      {"short source", u"de", 3, std::u16string(u"abcde\0\0#", 8)},
      {"exactly n", u"def", 3, std::u16string(u"abcdef\0#", 8)},
      {"cut to n", u"defgh", 3, std::u16string(u"abcdef\0#", 8)},
      {"n of 0", u"def", 0, std::u16string(u"abc\0#", 5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHAR16 buffer[12];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    WideStrCopy(buffer, u"abc");
    EXPECT_EQ(WideStrAppendN(buffer, row.source, row.n), buffer);
    // Counts 3 old characters, n appended positions, the terminator and one sentinel: 8 for n 3,
    // and 5 for n 0.
    EXPECT_EQ(std::u16string(buffer, 3 + row.n + 2), row.expected);
  }
}

TEST(WideStr, Find) {
  struct Row {
    const char* name;
    const CHAR16* string;
    const CHAR16* search;
    INTN offset;  // -1 for not found
  };
  // The "aaab" row needs a search that restarts one character after a failed start; one that
  // skipped the characters already matched would miss offset 1.
  const Row rows[] = {
      {"empty search", u"abc", u"", 0},     {"empty string", u"", u"a", -1},
      {"at start", u"iscsi:", u"isc", 0}, {"at end", u"iqn.x:tgt", u"tgt", 6},
      {"absent", u"abc", u"abd", -1},      {"after a partial match", u"aaab", u"aab", 1},
      {"longer than string", u"ab", u"abc", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CHAR16* found = WideStrFind(row.string, row.search);
    if (row.offset < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found, row.string + row.offset);
  }
}

TEST(WideStr, Compare) {
  EXPECT_EQ(WideStrCompare(u"abc", u"abc"), 0);
  EXPECT_LT(WideStrCompare(u"ab", u"abc"), 0);
  // Wide units compare as unsigned values: 0xE9 is 233 against 101 for 'e', hence positive.
  EXPECT_GT(WideStrCompare(u"\u00e9", u"e"), 0);
}

TEST(HexParsers, WideAndAsciiAgree) {
  struct Row {
    const char* name;
    const char* text;
    UINT64 expected;
  };
  // The rows cover each step of the parser in turn: blanks, zeros, prefix, digits, stop. The last
  // two show that overflow depends on the value and not on the digit count, since 21 digits that
  // are mostly leading zeros still give 1.
  const Row rows[] = {
      {"blanks then 0x", "  0x1F", 31},
      {"x without a zero", " x1F", 0},
      {"zero", "0", 0},
      {"not a digit", "G", 0},
      {"empty", "", 0},
      {"tabs", "\t\tff", 255},
      {"upper-case prefix and mixed digits", "0XaBc", 0xABC},
      {"several zeros before x", "00x10", 16},
      {"prefix without digits", "0x", 0},
      {"stops at other character", "12g4", 0x12},
      {"sixteen digits", "FFFFFFFFFFFFFFFF", kMax},
      {"leading zeros do not count", "000000000000000000001", 1},
      {"beyond 64 bits saturates", "10000000000000000", kMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AsciiHexToUint64(row.text), row.expected);
    // Widens the text character by character, which keeps its value because the rows hold only
    // ASCII.
    std::u16string wide(row.text, row.text + std::char_traits<char>::length(row.text));
    EXPECT_EQ(WideHexToUint64(wide.c_str()), row.expected);
  }
}

TEST(AsciiDecimal, Parses) {
  struct Row {
    const char* name;
    const char* text;
    UINT64 expected;
  };
  // The largest value and the saturated result are both kMax, so a caller cannot tell them apart;
  // the row one above it proves there is no wrap to 0.
  const Row rows[] = {
      {"leading zeros then letters", "007abc", 7},
      {"blanks and tabs", " \t42", 42},
      {"empty", "", 0},
      {"no digits", "abc", 0},
      {"sign is not a digit", "-5", 0},
      {"largest value", "18446744073709551615", kMax},
      // A peer's key value this large must not wrap around into a small,
      // acceptable number.
      {"one more saturates", "18446744073709551616", kMax},
      {"far beyond", "99999999999999999999999999", kMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AsciiDecimalToUint64(row.text), row.expected);
  }
}

TEST(AsciiStr, LengthSizeCopy) {
  CHAR8 buffer[8];
  // The empty string separates the two measures: length 0, but size 1 for its terminator.
  EXPECT_EQ(AsciiStrLength(""), 0u);
  EXPECT_EQ(AsciiStrSize(""), 1u);
  EXPECT_EQ(AsciiStrSize("None"), 5u);
  EXPECT_EQ(AsciiStrCopy(buffer, "CHAP"), buffer);
  EXPECT_STREQ(buffer, "CHAP");
}

TEST(AsciiStr, CompareIsSignedOnEveryTarget) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    UINTN n;  // 0 = unbounded compare only
    INTN expected;
    INTN expectedN;
  };
  // When one string is a prefix of the other, the terminator takes part in the difference: 0 - 'X'
  // is -88. The row with n 0 must give 0 from the bounded compare although the first characters
  // differ.
  const Row rows[] = {
      {"equal", "None", "None", 8, 0, 0},
      {"prefix shorter", "CHAP", "CHAPX", 8, -'X', -'X'},
      {"first difference", "abc", "abd", 8, 'c' - 'd', 'c' - 'd'},
      {"difference beyond n", "abcX", "abcY", 3, 'X' - 'Y', 0},
      {"n of 0", "a", "b", 0, 'a' - 'b', 0},
      // 0x80 is -128 as a signed 8-bit value, whatever char is on the target.
      {"high bit", "\x80", "a", 1, -128 - 'a', -128 - 'a'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AsciiStrCompare(row.a, row.b), row.expected);
    EXPECT_EQ(AsciiStrCompareN(row.a, row.b, row.n), row.expectedN);
  }
}

}  // namespace
