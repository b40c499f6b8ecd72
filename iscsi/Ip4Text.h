// IPv4 address and netmask conversions that the IPv4 configuration driver
// links as well, so that both forms show addresses the same way.
#pragma once
#include "uefi/Base.h"

// Units Ip4ToText needs: "255.255.255.255" and its terminator.
inline constexpr UINTN IP4_TEXT_UNITS = 16;

// Writes the four bytes (network order) as dotted decimal; returns the
// number of characters before the terminator. Text holds IP4_TEXT_UNITS.
UINTN Ip4ToText(const UINT8 Ip[4], CHAR16* Text);

// The number of leading one bits of a mask held in network order, or 0 when
// the ones are not contiguous (so 0 both for 0.0.0.0 and for 255.0.255.0).
UINT8 SubnetPrefixLength(const UINT8 Mask[4]);
