/*
 * Classifies addresses and netmasks by table search and by top bits; the unicast check uses the
 * class to choose a default mask.
 */
#include "lib/net/Ipv4.h"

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
