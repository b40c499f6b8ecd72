/*
 * Checks the IPv4 mask and address helpers with fixed tables of host-order values, the first octet
 * in the top byte. The prefix masks are recomputed by shifting and fed back through
 * NetmaskPrefixLength, so the table and its inverse have to agree. The other tests walk rows whose
 * name goes into a SCOPED_TRACE, so that a failure says which row broke.
 */
#include "lib/net/Ipv4.h"

#include <gtest/gtest.h>

namespace {

// The first octet lands in the top byte: Ip(192, 168, 1, 7) is 0xC0A80107. Octets are not masked,
// so each must be at most 255.
constexpr UINT32 Ip(UINT32 a, UINT32 b, UINT32 c, UINT32 d) { return (a << 24) | (b << 16) | (c << 8) | d; }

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
