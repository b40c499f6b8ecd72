/*
 * Serves the UEFI random number protocol from the host's getrandom. InstallRngService publishes a
 * static table of two functions in the platform's handle database, and callers reach them through
 * it; neither keeps state between calls.
 */
#include "platform/core/Rng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/Platform.h"
#include "platform/core/HandleDatabase.h"
#include "uefi/protocol/Rng.h"

namespace hosted {
namespace {

EFI_STATUS EFIAPI RngGetInfo(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                             EFI_RNG_ALGORITHM* RNGAlgorithmList) {
  if (This == nullptr || RNGAlgorithmListSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN needed = sizeof(EFI_RNG_ALGORITHM);
  // The size is in bytes and goes both ways. A caller may pass 0 and a null list to learn the size
  // needed, which is why a null list is refused only after this check.
  if (*RNGAlgorithmListSize < needed) {
    *RNGAlgorithmListSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (RNGAlgorithmList == nullptr) return EFI_INVALID_PARAMETER;
  RNGAlgorithmList[0] = EFI_RNG_ALGORITHM_RAW;
  *RNGAlgorithmListSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RngGetRng(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength,
                            UINT8* RNGValue) {
  if (This == nullptr || RNGValue == nullptr || RNGValueLength == 0) return EFI_INVALID_PARAMETER;
  if (RNGAlgorithm != nullptr && std::memcmp(RNGAlgorithm, &EFI_RNG_ALGORITHM_RAW, sizeof(EFI_GUID)) != 0) {
    return EFI_UNSUPPORTED;
  }
  UINTN filled = 0;
  while (filled < RNGValueLength) {
    // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal before any
    // arrive, so each round asks for the rest only.
    ssize_t got = getrandom(RNGValue + filled, RNGValueLength - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Nothing half-filled may pass for random bytes.
      std::memset(RNGValue, 0, RNGValueLength);
      return EFI_DEVICE_ERROR;
    }
    filled += UINTN(got);
  }
  return EFI_SUCCESS;
}

EFI_RNG_PROTOCOL gRng = {RngGetInfo, RngGetRng};

}  // namespace

EFI_STATUS InstallRngService(Platform& platform) {
  HandleDatabase& db = platform.handles();
  db.NameProtocol(EFI_RNG_PROTOCOL_GUID, "Rng");
  EFI_HANDLE handle = nullptr;
  return db.InstallMultiple(&handle, {{&EFI_RNG_PROTOCOL_GUID, &gRng}});
}

}  // namespace hosted
