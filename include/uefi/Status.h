// EFI_STATUS and its values. Errors have the top bit set; warnings do not.
#pragma once
#include "uefi/Base.h"

// Errors, warnings and success share this one integer type, so the compiler cannot tell a status
// from a plain UINTN count or size passed by mistake.
typedef UINTN EFI_STATUS;

// Bit 63 is the top bit only where UINTN is 64 bits wide; on a narrower UINTN the shift would not
// be a valid constant expression and the header would not compile.
inline constexpr UINTN EFI_MAX_BIT = UINTN(1) << 63;

// The code goes into the low bits and the top bit marks it as an error: EncodeError(14) gives
// 0x800000000000000E. Even EncodeError(0) counts as an error and differs from EFI_SUCCESS.
constexpr EFI_STATUS EncodeError(UINTN code) { return EFI_MAX_BIT | code; }
// Looks at the top bit alone, so a warning passes as a non-error just as EFI_SUCCESS does. A
// caller that must notice warnings has to compare with EFI_SUCCESS instead.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_MAX_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;

inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
// The numbering jumps from 28 to 31 here, so the codes cannot be generated by counting up the
// list.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EncodeError(35);

// Network-stack statuses (the high error range): reported in TCP4 token
// statuses and by the network protocols.
inline constexpr EFI_STATUS EFI_NETWORK_UNREACHABLE = EncodeError(100);
inline constexpr EFI_STATUS EFI_HOST_UNREACHABLE = EncodeError(101);
inline constexpr EFI_STATUS EFI_PROTOCOL_UNREACHABLE = EncodeError(102);
inline constexpr EFI_STATUS EFI_PORT_UNREACHABLE = EncodeError(103);
inline constexpr EFI_STATUS EFI_CONNECTION_FIN = EncodeError(104);
inline constexpr EFI_STATUS EFI_CONNECTION_RESET = EncodeError(105);
inline constexpr EFI_STATUS EFI_CONNECTION_REFUSED = EncodeError(106);

// Warning numbers overlap the error codes with other meanings: 4 is EFI_WARN_BUFFER_TOO_SMALL,
// while EncodeError(4) is EFI_BAD_BUFFER_SIZE and EFI_BUFFER_TOO_SMALL is EncodeError(5).
// Stripping the top bit before a comparison would mix them up.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

static_assert(EFI_NOT_FOUND == 0x800000000000000Eull);
static_assert(EFI_ERROR(EFI_TIMEOUT) && !EFI_ERROR(EFI_WARN_STALE_DATA));
