/*
 * Checks the formatted printers, NumberToWide and StatusName by comparing the text they produce,
 * and the counts they return, with expected results. Most tests are tables whose rows hold a
 * lambda making one call, so calls with different variadic arguments can share one loop, which
 * hands the lambda a buffer and its size in bytes. Wide output goes through RunWide, which fills a
 * larger array with '#' first and reports whether anything past the stated size changed. The
 * eight-bit test does its filling and checking inline.
 */
#include "lib/base/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// Copies up to the terminator, so EXPECT_EQ compares text and not pointers.
std::u16string Wide(const CHAR16* s) { return s; }

// Formats into a buffer of `bytes` bytes that sits inside a larger guarded
// one, so a write past the stated size shows up.
struct WideRun {
  std::u16string text;
  UINTN count;
  // True when each element from index bytes / 2 onwards still holds '#'.
  bool guardIntact;
};

// Keep bytes below 512, the size of storage, or no guard is left. With 10 bytes the call may use
// storage[0] to storage[4], and the guard starts at storage[5].
template <typename Call>
WideRun RunWide(UINTN bytes, Call call) {
  CHAR16 storage[256];
  // The filler is not zero, so the text can end only where the call itself wrote a terminator.
  for (CHAR16& c : storage) c = u'#';
  UINTN count = call(storage, bytes);
  bool intact = true;
  // The division rounds down: with 9 bytes the guard starts at storage[4], so the odd ninth byte
  // must stay untouched too.
  for (UINTN i = bytes / sizeof(CHAR16); i < 256; ++i) intact = intact && storage[i] == u'#';
  // Below two bytes no terminator can be written, and building a string from storage would run
  // past its end looking for one.
  std::u16string text = bytes >= sizeof(CHAR16) ? storage : u"";
  return {text, count, intact};
}

struct WideCase {
  const char* name;
  // Takes the buffer and its size in bytes, not in characters. std::function lets lambdas with and
  // without captures share one array.
  std::function<UINTN(CHAR16*, UINTN)> call;
  std::u16string expected;
};

// Arguments must have the size the conversion reads: plain "%d" and "%x" take 32 bits, "%lx" and
// "%016LX" a UINT64, and "*" a UINTN, hence casts such as UINTN(4). Line break pairs are matched
// from left to right: in "a\rb\n\n" the first "\r" stands alone and each "\n" becomes its own
// "\r\n", while "a\n\rb" holds a single break. Text inserted by "%s" is not converted.
TEST(FormatWide, ConversionsAndFlags) {
  // The first three fields print as numbers and the eight bytes in array order, so B2 66 forms the
  // fourth group and 53 to CE the last.
  EFI_GUID guid = {0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};
  // One-digit values make the zero padding visible: month 3, day 7, hour 9 and minute 5 must give
  // "03/07/2024  09:05".
  EFI_TIME time = {};
  time.Year = 2024;
  time.Month = 3;
  time.Day = 7;
  time.Hour = 9;
  time.Minute = 5;
  const CHAR16* configHeader = u"GUID=00&NAME=00&PATH=00";
  // The sign counts against the width: "%05d" of -42 is "-" and four digits, "-0042". In "%08.3d"
  // the precision makes 7 into "007" and turns zero padding off, so five blanks fill up to eight.
  // "%0,11d" of 1234567 has nine characters with its commas and gets two blanks. An unnamed status
  // prints 16 digits when its high half is in use, as with EncodeError(0x63), and 8 digits for
  // plain 0x63.
  const WideCase cases[] = {
      {"dotted address", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%d.%d.%d.%d", 192, 168, 0, 1); },
       u"192.168.0.1"},
      {"block width", [&](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%s&OFFSET=0&WIDTH=%016LX", configHeader, UINT64(16)); },
       u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=0000000000000010"},
      {"port name", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%s (MAC:%s)", u"Port 1", u"00-11"); },
       u"Port 1 (MAC:00-11)"},
      {"backslash hex", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"\\%04x", 0x1F); }, u"\\001F"},
      {"zero then X", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"0%X", 0x1A); }, u"01A"},
      {"zero-padded x", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%04x", 0xAB); }, u"00AB"},
      {"x upper-case", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%x", 255); }, u"FF"},
      {"x is unsigned 32-bit", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%x", -1); }, u"FFFFFFFF"},
      {"X pads to width", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%8X", 0xAB); }, u"000000AB"},
      {"lx 64-bit", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%lx", UINT64(0x123456789ABCDEF0ull)); },
       u"123456789ABCDEF0"},
      {"negative decimal", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%d", -5); }, u"-5"},
      {"most negative 64-bit", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%ld", INT64_MIN); },
       u"-9223372036854775808"},
      {"right-justified", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"[%5d]", 42); }, u"[   42]"},
      {"left-justified", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"[%-5d]", 42); }, u"[42   ]"},
      {"left wins over zero", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"[%-05X]", 0xA); }, u"[A    ]"},
      {"zero pad after sign", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%05d", -42); }, u"-0042"},
      {"plus", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%+d %+d", 5, -5); }, u"+5 -5"},
      {"blank", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"% d", 5); }, u" 5"},
      {"sign before hexadecimal", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%+x/% X/%+05x", 0xA, 0xB, 0xC); },
       u"+A/ B/+000C"},
      {"comma groups", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%,d", 1234567); }, u"1,234,567"},
      {"comma turns zero pad off", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%0,11d", 1234567); },
       u"  1,234,567"},
      {"precision is minimum digits", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%08.3d", 7); }, u"     007"},
      {"star width", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"[%*d]", UINTN(4), 9); }, u"[   9]"},
      {"string precision", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%.3s", u"abcdef"); }, u"abc"},
      {"star precision", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%.*a", UINTN(2), "abcdef"); }, u"ab"},
      {"string width", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"[%-6s][%6a]", u"ab", "cd"); },
       u"[ab    ][    cd]"},
      {"S is UTF-16 too", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%S", u"\u00e9t\u00e9"); }, u"\u00e9t\u00e9"},
      {"ascii high byte", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%a", "\xe9"); }, u"\u00e9"},
      {"null ascii string", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%a", static_cast<const char*>(nullptr)); },
       u"<null string>"},
      {"null wide string", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%s", static_cast<const CHAR16*>(nullptr)); },
       u"<null string>"},
      {"character", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%c%c", u'O', u'\u20ac'); }, u"O\u20ac"},
      {"pointer", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%p", reinterpret_cast<VOID*>(0xABC0)); }, u"ABC0"},
      {"guid", [&](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%g", &guid); },
       u"0F0B1735-87A0-4193-B266-538C38AF48CE"},
      {"null guid", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%g", static_cast<EFI_GUID*>(nullptr)); },
       u"<null guid>"},
      {"time", [&](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%t", &time); }, u"03/07/2024  09:05"},
      {"null time", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%t", static_cast<EFI_TIME*>(nullptr)); },
       u"<null time>"},
      {"status by name", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%r/%r", EFI_NOT_FOUND, EFI_SUCCESS); },
       u"EFI_NOT_FOUND/EFI_SUCCESS"},
      {"warning by name", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%r", EFI_WARN_STALE_DATA); },
       u"EFI_WARN_STALE_DATA"},
      {"status without a name", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%r", EncodeError(0x63)); },
       u"8000000000000063"},
      {"small status without a name", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%r", EFI_STATUS(0x63)); },
       u"00000063"},
      {"percent and unknown", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"100%% %q"); }, u"100% q"},
      {"trailing percent", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"ab%"); }, u"ab"},
      {"line feed", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"a\nb"); }, u"a\r\nb"},
      {"line feed carriage return", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"a\n\rb"); }, u"a\r\nb"},
      {"carriage return line feed", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"a\r\nb"); }, u"a\r\nb"},
      {"lone carriage return", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"a\rb\n\n"); }, u"a\rb\r\n\r\n"},
      {"argument line feed unchanged", [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%s", u"a\nb"); }, u"a\nb"},
      {"null format", [](CHAR16* b, UINTN n) { return FormatWide(b, n, nullptr); }, u""},
  };
  for (const WideCase& row : cases) {
    // All rows share the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(row.name);
    // 400 bytes hold 199 characters and the terminator, more than the longest expected text, so no
    // row is cut off.
    WideRun r = RunWide(sizeof(CHAR16) * 200, row.call);
    EXPECT_EQ(r.text, row.expected);
    // size() counts UTF-16 units without the terminator. Inserted carriage returns count as well:
    // "a\nb" gives 4.
    EXPECT_EQ(r.count, row.expected.size());
  }
}

// The count is what was written, not what the full text would need: "Port eth0" in 10 bytes
// returns 4, not 9.
TEST(FormatWide, CutsOffAtTheBufferSize) {
  struct Row {
    const char* name;
    // Room is bytes / 2 - 1 characters, rounded down: 9 bytes make four whole characters, three of
    // text and the terminator.
    UINTN bytes;
    std::function<UINTN(CHAR16*, UINTN)> call;
    std::u16string expected;
  };
  // Eight bytes leave room for three characters. "%10d" of 1 begins with nine blanks, so three of
  // them fill the buffer and the digit is lost; left-justified, "x" comes first and two blanks
  // follow. The long digit width does not fit in 64 bits, and if it wrapped to a small number the
  // digit could appear. An added "\r" takes room like any character, so in 6 bytes "a\nb" ends
  // between "\r" and "\n".
  const Row rows[] = {
      {"port name in 10 bytes", 10, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"Port %s", u"eth0"); }, u"Port"},
      {"odd size rounds down", 9, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"abcdef"); }, u"abc"},
      {"room for the terminator only", 2, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"abc"); }, u""},
      {"line break cut in half", 6, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"a\nb"); }, u"a\r"},
      {"padding cut", 8, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%10d", 1); }, u"   "},
      // A width from an argument can be anything; the run still ends with
      // the buffer.
      {"huge star width", 8, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%*d", ~UINTN(0), 1); }, u"   "},
      {"huge digit width", 8, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%99999999999999999999999d", 1); },
       u"   "},
      {"huge left width", 8, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"%-*a", ~UINTN(0), "x"); }, u"x  "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WideRun r = RunWide(row.bytes, row.call);
    EXPECT_EQ(r.text, row.expected);
    EXPECT_EQ(r.count, row.expected.size());
    // Text and count could both be right even if padding had run on past the end, so the guard
    // needs its own check.
    EXPECT_TRUE(r.guardIntact);
  }
}

// Neither size holds a CHAR16, so not even a terminator may be written. As 1 / 2 is 0, the guard
// covers the whole of storage here.
TEST(FormatWide, BufferTooSmallForOneCharacterIsLeftAlone) {
  for (UINTN bytes : {UINTN(0), UINTN(1)}) {
    SCOPED_TRACE(bytes);
    WideRun r = RunWide(bytes, [](CHAR16* b, UINTN n) { return FormatWide(b, n, u"abc"); });
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.guardIntact);
  }
  // A null buffer returns 0 despite the stated 100 bytes.
  EXPECT_EQ(FormatWide(nullptr, 100, u"abc"), 0u);
}

TEST(FormatAscii, SharesTheEngineWithEightBitOutput) {
  struct Row {
    const char* name;
    UINTN bytes;
    std::function<UINTN(CHAR8*, UINTN)> call;
    std::string expected;
  };
  const Row rows[] = {
      {"iSCSI key value", 64, [](CHAR8* b, UINTN n) { return FormatAscii(b, n, "%d", 262144); }, "262144"},
      {"ascii string", 64, [](CHAR8* b, UINTN n) { return FormatAscii(b, n, "%a=%a", "HeaderDigest", "None"); },
       "HeaderDigest=None"},
      {"high bytes pass through", 64, [](CHAR8* b, UINTN n) { return FormatAscii(b, n, "%a", "\xc3\xa9"); }, "\xc3\xa9"},
      {"wide string narrowed", 64, [](CHAR8* b, UINTN n) { return FormatAscii(b, n, "%s", u"a\u00e9\u0141b"); }, "a??b"},
      {"line feed", 64, [](CHAR8* b, UINTN n) { return FormatAscii(b, n, "x\ny"); }, "x\r\ny"},
      {"cut off", 4, [](CHAR8* b, UINTN n) { return FormatAscii(b, n, "%d", 12345); }, "123"},
      {"terminator only", 1, [](CHAR8* b, UINTN n) { return FormatAscii(b, n, "abc"); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The largest stated size is 64, which leaves at least 16 guard bytes.
    CHAR8 storage[80];
    std::fill(std::begin(storage), std::end(storage), '#');
    UINTN count = row.call(storage, row.bytes);
    EXPECT_EQ(std::string(storage), row.expected);
    EXPECT_EQ(count, row.expected.size());
    // ASSERT ends the whole test at the first changed byte, so later rows do not run after an
    // overrun.
    for (UINTN i = row.bytes; i < sizeof(storage); ++i) ASSERT_EQ(storage[i], '#') << i;
  }
  CHAR8 untouched = '#';
  EXPECT_EQ(FormatAscii(&untouched, 0, "abc"), 0u);
  EXPECT_EQ(untouched, '#');
}

TEST(NumberToWide, FlagsWidthAndSign) {
  struct Row {
    const char* name;
    // 0xA0 in the rows is NUMBER_HEX and NUMBER_ZERO_PAD together (0x80 + 0x20).
    UINTN flags;
    INT64 value;
    UINTN width;
    std::u16string expected;
  };
  // For -5 with width 4 the sign takes one place and leaves three digits, "-005". Width 1000 is
  // held at 37, that is 36 zeros and the "1". With the comma flag, 1234 stays at five characters
  // despite width 10, since nothing else pads.
  const Row rows[] = {
      {"hex byte", 0xA0, 0x0A, 2, u"0A"},
      {"hex 16-bit", 0xA0, 0x0A, 4, u"000A"},
      {"hex wider than width", 0xA0, 0x1234, 2, u"1234"},
      {"hex negative is unsigned", NUMBER_HEX, -1, 0, u"FFFFFFFFFFFFFFFF"},
      {"decimal", 0, 12345, 0, u"12345"},
      {"no pad without flag", 0, 5, 4, u"5"},
      {"pad flag with width 0", NUMBER_ZERO_PAD, 5, 0, u"5"},
      {"negative shrinks width", NUMBER_ZERO_PAD, -5, 4, u"-005"},
      {"most negative", 0, INT64_MIN, 0, u"-9223372036854775808"},
      {"comma", NUMBER_GROUP_COMMA, 1234567, 0, u"1,234,567"},
      {"comma turns padding off", NUMBER_GROUP_COMMA | NUMBER_ZERO_PAD, 1234, 10, u"1,234"},
      {"other bits ignored", 0x01 | 0x02 | 0x04 | 0x10 | 0x40, 42, 0, u"42"},
      {"width held at the maximum", NUMBER_ZERO_PAD, 1, 1000, std::u16string(36, u'0') + u"1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // NumberToWide is not told the buffer size, so the caller must provide NUMBER_TEXT_MAX + 1, or
    // 38, characters.
    CHAR16 buffer[64];
    UINTN count = NumberToWide(buffer, row.flags, row.value, row.width);
    EXPECT_EQ(Wide(buffer), row.expected);
    EXPECT_EQ(count, row.expected.size());
  }
}

// Both an error code and a plain small value without a name must give null, which is the case
// where "%r" falls back to hexadecimal.
TEST(StatusName, NamesKnownStatusesOnly) {
  EXPECT_STREQ(StatusName(EFI_SECURITY_VIOLATION), "EFI_SECURITY_VIOLATION");
  EXPECT_STREQ(StatusName(EFI_WARN_RESET_REQUIRED), "EFI_WARN_RESET_REQUIRED");
  EXPECT_EQ(StatusName(EncodeError(29)), nullptr);
  EXPECT_EQ(StatusName(EFI_STATUS(99)), nullptr);
}

}  // namespace
