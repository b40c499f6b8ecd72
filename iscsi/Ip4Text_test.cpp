/*
 * Table-driven checks of both conversions: the dotted text is compared along with its returned
 * length and the units behind the buffer, and prefix lengths are tried for all 33 contiguous masks
 * and for masks with holes.
 */
#include "iscsi/Ip4Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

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
    // Four units more than promised, filled with a marker, so a short overrun shows as a changed
    // unit.
    CHAR16 text[IP4_TEXT_UNITS + 4];
    std::fill(std::begin(text), std::end(text), u'#');
    EXPECT_EQ(Ip4ToText(row.ip, text), row.text.size());
    EXPECT_EQ(std::u16string(text), row.text);
    // Nothing past the sixteen units the caller promised.
    for (UINTN i = IP4_TEXT_UNITS; i < IP4_TEXT_UNITS + 4; ++i) EXPECT_EQ(text[i], u'#');
  }
}

TEST(SubnetPrefixLength, ContiguousMasksGiveTheirLength) {
  for (UINT32 length = 0; length <= 32; ++length) {
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined; length 24
    // shifts by 8 and gives 0xFFFFFF00.
    UINT32 mask = length == 0 ? 0 : ~UINT32(0) << (32 - length);
    const UINT8 bytes[4] = {UINT8(mask >> 24), UINT8(mask >> 16), UINT8(mask >> 8), UINT8(mask)};
    EXPECT_EQ(SubnetPrefixLength(bytes), length) << "prefix " << length;
  }
}

TEST(SubnetPrefixLength, HolesGiveZero) {
  struct Row {
    const char* name;
    UINT8 mask[4];
  };
  // 0xBF is 10111111, a hole after the first bit.
  const Row rows[] = {
      {"alternate octets", {255, 0, 255, 0}},
      {"host-order /24 read as network order", {0, 255, 255, 255}},
      {"one stray low bit", {255, 255, 255, 1}},
      {"gap inside the first octet", {0xBF, 0, 0, 0}},
      {"trailing ones only", {0, 0, 0, 0xFF}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SubnetPrefixLength(row.mask), 0);
  }
}

}  // namespace
