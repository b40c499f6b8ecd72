#include "lib/net/Ipv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

// The first octet lands in the top byte: Ip(192, 168, 1, 7) is 0xC0A80107. Octets are not masked,
// so each must be at most 255.
constexpr UINT32 Ip(UINT32 a, UINT32 b, UINT32 c, UINT32 d) { return (a << 24) | (b << 16) | (c << 8) | d; }

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Both parsers on one text: their answers and what each left in its output,
// which starts as Fill.
struct Parsed {
  EFI_STATUS ascii, wide;
  Bytes asciiIp, wideIp;
};
Parsed ParseBoth(const std::string& text, UINT8 fill) {
  UINT8 a[4], w[4];
  std::fill(a, a + 4, fill);
  std::fill(w, w + 4, fill);
  const std::u16string wide = Wide(text);
  Parsed p{TextToIp4(text.c_str(), a), WideTextToIp4(wide.c_str(), w), {}, {}};
  p.asciiIp.assign(a, a + 4);
  p.wideIp.assign(w, w + 4);
  return p;
}

// ---- texts ----

TEST(Ip4ToText, DottedDecimalWithinSixteenUnits) {
  struct Row {
    const char* name;
    UINT8 ip[4];
    std::u16string text;
  };
  const Row rows[] = {
      {"private address", {192, 168, 0, 1}, u"192.168.0.1"},
      {"all zeros", {0, 0, 0, 0}, u"0.0.0.0"},
      {"longest", {255, 255, 255, 255}, u"255.255.255.255"},
      {"bytes above 127 are unsigned", {128, 200, 10, 9}, u"128.200.10.9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHAR16 text[IP4_TEXT_UNITS + 4];
    std::fill(std::begin(text), std::end(text), u'#');
    EXPECT_EQ(Ip4ToText(row.ip, text), row.text.size());
    EXPECT_EQ(std::u16string(text), row.text);
    // Nothing past the sixteen units the caller promised.
    for (UINTN i = IP4_TEXT_UNITS; i < IP4_TEXT_UNITS + 4; ++i) EXPECT_EQ(text[i], u'#');
  }
}

TEST(TextToIp4, AcceptsFourPartsOfAtMost255InEitherWidth) {
  struct Row {
    const char* text;
    Bytes ip;
  };
  const Row rows[] = {
      {"192.168.0.1", {192, 168, 0, 1}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"010.1.1.1", {10, 1, 1, 1}},         // leading zeros
      {"0000000010.1.1.1", {10, 1, 1, 1}},  // however many of them
      {"1..2.3", {1, 0, 2, 3}},             // an empty part is 0
      {"1.2.3.4.", {1, 2, 3, 4}},           // one dot after the fourth part
      {"....", {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Parsed p = ParseBoth(row.text, 9);
    EXPECT_EQ(p.ascii, EFI_SUCCESS);
    EXPECT_EQ(p.wide, EFI_SUCCESS);
    EXPECT_EQ(p.asciiIp, row.ip);
    EXPECT_EQ(p.wideIp, row.ip);
  }
}

TEST(TextToIp4, RefusesAnythingElseAndLeavesTheAddress) {
  const char* const texts[] = {
      "",         "256.1.1.1", "1.2.3",      "1.2.3.4.5", "1.2.3.4x", "1.2.3.-4", "+1.2.3.4", " 1.2.3.4",
      "1.2.3.4 ", "1.2. 3.4",  "1.2.3.4..", "1,2,3,4",   "1.2.3.",   "0x1.2.3.4",
      "1.2.3.999", "10.0.0",   "10.0.0.x",
      // 2^32 + 1 and 2^64 + 1: a part that wraps a fixed-width counter into
      // range must still be refused.
      "4294967297.1.1.1", "18446744073709551617.1.1.1", "1.2.3.00000000000000000000000000256",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Parsed p = ParseBoth(text, 0xEE);
    EXPECT_EQ(p.ascii, EFI_INVALID_PARAMETER);
    EXPECT_EQ(p.wide, EFI_INVALID_PARAMETER);
    EXPECT_EQ(p.asciiIp, Bytes(4, 0xEE));
    EXPECT_EQ(p.wideIp, Bytes(4, 0xEE)) << "not even the parts read before the fault";
  }
  UINT8 ip[4];
  EXPECT_EQ(TextToIp4(nullptr, ip), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToIp4("1.2.3.4", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideTextToIp4(nullptr, ip), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideTextToIp4(u"1.2.3.4", nullptr), EFI_INVALID_PARAMETER);
}

TEST(TextToIp4, AWideUnitIsNeverTakenForItsLowByte) {
  // U+0131 and U+FF0E end in the bytes of "1" and ".".
  const char16_t* const texts[] = {u"1.2.3.\u0131", u"1.2.3\uFF0E4"};
  for (const char16_t* text : texts) {
    UINT8 ip[4] = {9, 9, 9, 9};
    EXPECT_EQ(WideTextToIp4(text, ip), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bytes(ip, ip + 4), Bytes(4, 9));
  }
}

TEST(TextToIp4, TakesBackWhatIp4ToTextWrites) {
  const std::array<UINT8, 4> addresses[] = {
      {0, 0, 0, 0}, {255, 255, 255, 255}, {10, 0, 0, 1}, {172, 16, 254, 3}, {1, 100, 10, 200}};
  for (const auto& address : addresses) {
    CHAR16 wide[IP4_TEXT_UNITS];
    Ip4ToText(address.data(), wide);
    const std::string ascii(wide, wide + std::char_traits<char16_t>::length(wide));
    SCOPED_TRACE(ascii);
    Parsed p = ParseBoth(ascii, 0);
    ASSERT_EQ(p.ascii, EFI_SUCCESS);
    ASSERT_EQ(p.wide, EFI_SUCCESS);
    EXPECT_EQ(p.asciiIp, Bytes(address.begin(), address.end()));
    EXPECT_EQ(p.wideIp, Bytes(address.begin(), address.end()));
  }
}

// Random texts against the grammar stated on its own: four dot-ended parts
// of decimal digits, each at most 255, the last one's dot optional.
TEST(TextToIp4, RandomTextsFollowTheGrammar) {
  const std::regex grammar(R"(^(\d*)\.(\d*)\.(\d*)\.(?:(\d+)\.?|()\.)$)");
  const std::string alphabet = "0123456789..........0125 x-";
  std::mt19937 random(1414);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = int(random() % 18); n > 0; --n) text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(text);
    std::smatch parts;
    bool valid = std::regex_match(text, parts, grammar);
    UINT8 expected[4] = {};
    for (int p = 0; valid && p < 4; ++p) {
      std::string digits = parts[p + 1].matched ? parts[p + 1].str() : parts[5].str();
      digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
      if (digits.size() > 3 || (!digits.empty() && std::stoi(digits) > 255)) valid = false;
      else expected[p] = UINT8(digits.empty() ? 0 : std::stoi(digits));
    }
    Parsed p = ParseBoth(text, 0xEE);
    ASSERT_EQ(p.ascii, valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    ASSERT_EQ(p.wide, p.ascii);
    ASSERT_EQ(p.asciiIp, valid ? Bytes(expected, expected + 4) : Bytes(4, 0xEE));
    ASSERT_EQ(p.wideIp, p.asciiIp);
    accepted += valid;
  }
  EXPECT_GT(accepted, 100) << "the generator should reach both outcomes";
}

// ---- byte order and rules ----

TEST(Ipv4Test, HostOrderPutsTheFirstOctetOnTop) {
  const UINT8 address[4] = {192, 168, 1, 10};
  EXPECT_EQ(Ipv4HostOrder(address), Ip(192, 168, 1, 10));
}

TEST(Ipv4Test, EveryPrefixMaskHasItsLeadingOnes) {
  for (UINT32 i = 0; i <= 32; ++i) {
    // Entry 0 is set apart because shifting a 32-bit value by 32 is undefined. Entry 24 shifts by
    // 8 and gives 0xFFFFFF00.
    UINT32 expected = i == 0 ? 0 : ~UINT32(0) << (32 - i);
    EXPECT_EQ(Ipv4PrefixMasks[i], expected) << "entry " << i;
    EXPECT_EQ(NetmaskPrefixLength(expected), i);
  }
}

TEST(Ipv4Test, NetmaskPrefixLength) {
  struct Row {
    const char* name;
    UINT32 mask;
    UINT32 length;
  };
  const Row rows[] = {
      {"/24", 0xFFFFFF00, 24},
      {"zero", 0, 0},
      {"all ones", 0xFFFFFFFF, 32},
      {"holes", 0xFF00FF00, IPV4_NOT_A_PREFIX_MASK},
      {"trailing ones only", 0x000000FF, IPV4_NOT_A_PREFIX_MASK},
      {"one stray bit", 0xFFFFFF01, IPV4_NOT_A_PREFIX_MASK},
      {"network order /24", 0x00FFFFFF, IPV4_NOT_A_PREFIX_MASK},
      {"alternate octets", Ip(255, 0, 255, 0), IPV4_NOT_A_PREFIX_MASK},
      {"gap inside the first octet", Ip(0xBF, 0, 0, 0), IPV4_NOT_A_PREFIX_MASK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NetmaskPrefixLength(row.mask), row.length);
  }
}

TEST(Ipv4Test, AddressClassAtEveryBoundary) {
  struct Row {
    const char* name;
    UINT32 address;
    UINT32 addressClass;
  };
  const Row rows[] = {
      {"0.0.0.0", 0, IPV4_CLASS_A},
      {"127.255.255.255", Ip(127, 255, 255, 255), IPV4_CLASS_A},
      {"128.0.0.0", Ip(128, 0, 0, 0), IPV4_CLASS_B},
      {"191.255.0.1", Ip(191, 255, 0, 1), IPV4_CLASS_B},
      {"192.0.0.0", Ip(192, 0, 0, 0), IPV4_CLASS_C},
      {"223.1.1.1", Ip(223, 1, 1, 1), IPV4_CLASS_C},
      {"224.0.0.1", Ip(224, 0, 0, 1), IPV4_CLASS_D},
      {"239.255.255.255", Ip(239, 255, 255, 255), IPV4_CLASS_D},
      {"240.0.0.0", Ip(240, 0, 0, 0), IPV4_CLASS_E},
      {"255.255.255.255", 0xFFFFFFFF, IPV4_CLASS_E},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Ipv4AddressClass(row.address), row.addressClass);
  }
}

TEST(Ipv4Test, IsUnicastIpv4) {
  struct Row {
    const char* name;
    UINT32 address;
    UINT32 mask;
    bool unicast;
  };
  const Row rows[] = {
      {"directed broadcast", Ip(192, 168, 1, 255), Ip(255, 255, 255, 0), false},
      {"subnet address", Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), false},
      {"host on /24", Ip(192, 168, 1, 7), Ip(255, 255, 255, 0), true},
      {"class A default mask", Ip(10, 1, 2, 3), 0, true},
      {"class A network under its default mask", Ip(10, 0, 0, 0), 0, false},
      {"class A broadcast under its default mask", Ip(10, 255, 255, 255), 0, false},
      {"class B default mask", Ip(172, 16, 0, 1), 0, true},
      {"class B broadcast under its default mask", Ip(172, 16, 255, 255), 0, false},
      {"class C default mask", Ip(192, 168, 1, 1), 0, true},
      {"class C .255 under its default mask", Ip(192, 168, 1, 255), 0, false},
      {"class C .255 under a /16 is a host", Ip(192, 168, 1, 255), Ip(255, 255, 0, 0), true},
      {"multicast", Ip(224, 0, 0, 1), 0, false},
      {"class E", Ip(240, 0, 0, 1), 0, false},
      {"limited broadcast", 0xFFFFFFFF, 0, false},
      {"zero", 0, 0, false},
      {"a /31 has no host left", Ip(10, 0, 0, 1), 0xFFFFFFFE, false},
      {"a /32 has no host part", Ip(10, 0, 0, 1), 0xFFFFFFFF, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsUnicastIpv4(row.address, row.mask) != FALSE, row.unicast);
  }
}

}  // namespace
