#include "iscsi/Chap.h"

#include "lib/net/RandomSeed.h"

EFI_STATUS ComputeChapResponse(UINT32 Identifier, const UINT8* Secret, UINTN SecretLength, const UINT8* Challenge,
                               UINTN ChallengeLength, UINT8 Response[CHAP_RESPONSE_SIZE]) {
  // Checked before anything is absorbed, so a refused secret leaves nothing
  // of itself in the record.
  if (SecretLength < CHAP_SECRET_MIN_LENGTH) return EFI_PROTOCOL_ERROR;

  MD5_RUNNING_DIGEST digest;
  Md5Begin(&digest);
  const UINT8 identifier = UINT8(Identifier);
  // Absorbing cannot fail on a record just begun; Md5End wipes it.
  (void)Md5Absorb(&digest, &identifier, 1);
  (void)Md5Absorb(&digest, Secret, SecretLength);
  (void)Md5Absorb(&digest, Challenge, ChallengeLength);
  return Md5End(&digest, Response);
}

VOID FillRandomBytes(UINT8* Buffer, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    UINT32 value = RandomSeedFromClock() * 1103515245u + 12345u;
    value %= 0xFFFFFFFFu;
    Buffer[i] = UINT8(value);
  }
}
