/*
 * Thin adapters that hand network-order bytes to the shared formatter and netmask helper.
 */
#include "iscsi/Ip4Text.h"

#include "lib/base/ByteOrder.h"
#include "lib/base/Format.h"
#include "lib/net/Ipv4.h"

UINTN Ip4ToText(const UINT8 Ip[4], CHAR16* Text) {
  return FormatWide(Text, IP4_TEXT_UNITS * sizeof(CHAR16), u"%d.%d.%d.%d", UINT32(Ip[0]), UINT32(Ip[1]),
                    UINT32(Ip[2]), UINT32(Ip[3]));
}

UINT8 SubnetPrefixLength(const UINT8 Mask[4]) {
  UINT32 length = NetmaskPrefixLength(ReadBe32(Mask));
  return length == IPV4_NOT_A_PREFIX_MASK ? 0 : UINT8(length);
}
