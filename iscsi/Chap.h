// CHAP (RFC 1994) as the iSCSI login uses it: the MD5 response to a
// challenge, and the pseudo-random bytes of the initiator's own identifier
// and challenge in mutual CHAP.
#pragma once
#include "iscsi/Md5.h"

inline constexpr UINTN CHAP_RESPONSE_SIZE = MD5_DIGEST_SIZE;

// The only CHAP algorithm offered and accepted: MD5.
inline constexpr UINT32 CHAP_ALGORITHM_MD5 = 5;

// The shortest secret taken; the form asks for at least 12 characters.
inline constexpr UINTN CHAP_SECRET_MIN_LENGTH = 11;

// MD5 over the identifier's low byte, the secret and the challenge, into
// Response. EFI_PROTOCOL_ERROR, with Response left as it was, for a secret shorter
// than CHAP_SECRET_MIN_LENGTH.
EFI_STATUS ComputeChapResponse(UINT32 Identifier, const UINT8* Secret, UINTN SecretLength, const UINT8* Challenge,
                               UINTN ChallengeLength, UINT8 Response[CHAP_RESPONSE_SIZE]);

// Bytes from the platform's EFI_RNG_PROTOCOL when it has one that answers.
// Otherwise every byte is the low byte of one step of the C standard's
// example rand() generator from a fresh clock seed (RandomSeedFromClock),
// reduced modulo 0xFFFFFFFF: those follow from the time of day, are not
// unpredictable, and while the clock stands still they are all the same.
VOID FillRandomBytes(UINT8* Buffer, UINTN Length);

// Only the clock-seeded generator, the fallback of FillRandomBytes.
VOID FillClockSeededBytes(UINT8* Buffer, UINTN Length);
