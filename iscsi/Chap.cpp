#include "iscsi/Chap.h"

#include "lib/driver/LibGlobals.h"
#include "lib/net/RandomSeed.h"
#include "uefi/protocol/Rng.h"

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

VOID FillClockSeededBytes(UINT8* Buffer, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    UINT32 value = RandomSeedFromClock() * 1103515245u + 12345u;
    value %= 0xFFFFFFFFu;
    Buffer[i] = UINT8(value);
  }
}

VOID FillRandomBytes(UINT8* Buffer, UINTN Length) {
  if (Length == 0) return;
  // A challenge that follows from the clock lets a fake target that knows
  // the time replay a response it captured; the platform's generator is
  // asked first, by its default algorithm.
  VOID* interface = nullptr;
  if (LibBootServices != nullptr &&
      !EFI_ERROR(LibBootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface)) &&
      interface != nullptr) {
    auto* rng = static_cast<EFI_RNG_PROTOCOL*>(interface);
    if (rng->GetRNG(rng, nullptr, Length, Buffer) == EFI_SUCCESS) return;
  }
  FillClockSeededBytes(Buffer, Length);
}
