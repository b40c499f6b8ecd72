// IPv4 addresses as both drivers handle them: the dotted-decimal texts of
// the forms, DHCP and login keys, the byte order, and the rules for prefix
// masks and unicast addresses. Addresses are held in network order (four
// bytes, as in EFI_IPv4_ADDRESS); the rules take 32-bit host-order values,
// first octet in the most significant byte, as Ipv4HostOrder gives them.
#pragma once
#include "lib/base/ByteOrder.h"
#include "uefi/Status.h"

constexpr UINT32 Ipv4HostOrder(const UINT8 Address[4]) { return ReadBe32(Address); }

// Units Ip4ToText needs: "255.255.255.255" and its terminator.
inline constexpr UINTN IP4_TEXT_UNITS = 16;

// Writes the four bytes as dotted decimal; returns the number of
// characters before the terminator. Text holds IP4_TEXT_UNITS.
UINTN Ip4ToText(const UINT8 Ip[4], CHAR16* Text);

// Dotted decimal with exactly four parts of at most 255 each. Leading zeros
// are taken (010.1.1.1 is 10.1.1.1), an empty part is 0 (1..2.3 is
// 1.0.2.3) and one dot may follow the fourth part; blanks and signs are
// refused. A refused text leaves Ip as it was.
EFI_STATUS TextToIp4(const CHAR8* Text, UINT8 Ip[4]);
// The same for the UTF-16 texts of a form.
EFI_STATUS WideTextToIp4(const CHAR16* Text, UINT8 Ip[4]);

// Entry i has its i most significant bits set: entry 0 is 0, entry 24 is
// 0xFFFFFF00, entry 32 is 0xFFFFFFFF.
inline constexpr UINT32 Ipv4PrefixMasks[33] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000, 0xFE000000, 0xFF000000,
    0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000,
    0xFFFFC000, 0xFFFFE000, 0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0,
    0xFFFFFFE0, 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};
static_assert(Ipv4PrefixMasks[8] == 0xFF000000 && Ipv4PrefixMasks[16] == 0xFFFF0000 &&
              Ipv4PrefixMasks[24] == 0xFFFFFF00 && Ipv4PrefixMasks[32] == 0xFFFFFFFF);

// Returned by NetmaskPrefixLength for a value that is not a run of leading
// one bits; never a length, so 0.0.0.0 (length 0) stays a mask.
inline constexpr UINT32 IPV4_NOT_A_PREFIX_MASK = 33;

inline constexpr UINT32 IPV4_CLASS_A = 1;
inline constexpr UINT32 IPV4_CLASS_B = 2;
inline constexpr UINT32 IPV4_CLASS_C = 3;
inline constexpr UINT32 IPV4_CLASS_D = 4;  // multicast
inline constexpr UINT32 IPV4_CLASS_E = 5;  // reserved

// 0-32, or IPV4_NOT_A_PREFIX_MASK.
UINT32 NetmaskPrefixLength(UINT32 Netmask);
// IPV4_CLASS_A .. IPV4_CLASS_E by the address's top bits.
UINT32 Ipv4AddressClass(UINT32 Address);
// TRUE for a class A, B or C address whose host part under Netmask (0: the
// class's own mask) is neither all zeros nor all ones.
BOOLEAN IsUnicastIpv4(UINT32 Address, UINT32 Netmask);
