#include "lib/net/Ipv4.h"

#include "lib/base/Format.h"
#include "lib/base/Memory.h"

namespace {

template <typename CHAR>
EFI_STATUS ParseDottedDecimal(const CHAR* Text, UINT8 Ip[4]) {
  if (Text == nullptr || Ip == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 parts[4];
  UINTN count = 0;
  const CHAR* p = Text;
  while (*p != 0) {
    if (count == 4) return EFI_INVALID_PARAMETER;
    // Saturates at 256 so that a part of any length is refused, never
    // wrapped into range.
    UINT32 value = 0;
    while (*p >= CHAR('0') && *p <= CHAR('9')) {
      value = value * 10 + UINT32(*p - CHAR('0'));
      if (value > 255) value = 256;
      ++p;
    }
    if (value > 255) return EFI_INVALID_PARAMETER;
    parts[count++] = UINT8(value);
    if (*p == CHAR('.')) {
      ++p;
    } else if (*p != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (count != 4) return EFI_INVALID_PARAMETER;
  (void)CopyBytes(Ip, parts, sizeof parts);
  return EFI_SUCCESS;
}

}  // namespace

UINTN Ip4ToText(const UINT8 Ip[4], CHAR16* Text) {
  return FormatWide(Text, IP4_TEXT_UNITS * sizeof(CHAR16), u"%d.%d.%d.%d", UINT32(Ip[0]), UINT32(Ip[1]),
                    UINT32(Ip[2]), UINT32(Ip[3]));
}

EFI_STATUS TextToIp4(const CHAR8* Text, UINT8 Ip[4]) { return ParseDottedDecimal(Text, Ip); }

EFI_STATUS WideTextToIp4(const CHAR16* Text, UINT8 Ip[4]) { return ParseDottedDecimal(Text, Ip); }

UINT32 NetmaskPrefixLength(UINT32 Netmask) {
  for (UINT32 i = 0; i < 33; ++i) {
    if (Ipv4PrefixMasks[i] == Netmask) return i;
  }
  return IPV4_NOT_A_PREFIX_MASK;
}

UINT32 Ipv4AddressClass(UINT32 Address) {
  UINT8 top = UINT8(Address >> 24);
  if ((top & 0x80) == 0) return IPV4_CLASS_A;
  if ((top & 0xC0) == 0x80) return IPV4_CLASS_B;
  if ((top & 0xE0) == 0xC0) return IPV4_CLASS_C;
  if ((top & 0xF0) == 0xE0) return IPV4_CLASS_D;
  return IPV4_CLASS_E;
}

BOOLEAN IsUnicastIpv4(UINT32 Address, UINT32 Netmask) {
  UINT32 addressClass = Ipv4AddressClass(Address);
  if (addressClass == IPV4_CLASS_D || addressClass == IPV4_CLASS_E || Address == 0) return FALSE;
  // Classes A, B and C are 1, 2 and 3, so class C takes entry 24, 0xFFFFFF00.
  if (Netmask == 0) Netmask = Ipv4PrefixMasks[8 * addressClass];
  UINT32 host = Address & ~Netmask;
  // A mask of all ones leaves no host bits: both sides are 0 and the answer is FALSE.
  if (host == ~Netmask) return FALSE;  // directed broadcast
  return host != 0 ? TRUE : FALSE;
}
