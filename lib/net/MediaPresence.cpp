#include "lib/net/MediaPresence.h"

#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/net/NicHandles.h"
#include "uefi/protocol/SimpleNetwork.h"

namespace {

// What an initialised device was receiving before the probe cycled it.
struct ReceiveState {
  UINT32 Mask;
  UINT32 Setting;
  UINT32 MCastCount;
  EFI_MAC_ADDRESS* MCastList;  // pool copy; null when MCastCount is 0
};

EFI_STATUS RestoreFilters(EFI_SIMPLE_NETWORK_PROTOCOL* Snp, const ReceiveState& Saved) {
  return Snp->ReceiveFilters(Snp, Saved.Setting, Saved.Mask ^ Saved.Setting,
                             /* ResetMCastFilter= */ Saved.MCastCount == 0 ? TRUE : FALSE, Saved.MCastCount,
                             Saved.MCastList);
}

// After a failed cycle: whatever step it stopped at, take the device on to
// initialised again and give it its filters back. Statuses are not
// looked at; the first failure is what the caller reports.
VOID BringBackUp(EFI_SIMPLE_NETWORK_PROTOCOL* Snp, const ReceiveState& Saved) {
  if (Snp->Mode->State == EfiSimpleNetworkStopped) (void)Snp->Start(Snp);
  if (Snp->Mode->State == EfiSimpleNetworkStarted && EFI_ERROR(Snp->Initialize(Snp, 0, 0))) return;
  if (Snp->Mode->State == EfiSimpleNetworkInitialized) (void)RestoreFilters(Snp, Saved);
}

// Stopped or started: bring the device up far enough to read the link, then
// take it back down.
EFI_STATUS ProbeNotInitialized(EFI_SIMPLE_NETWORK_PROTOCOL* Snp, BOOLEAN* MediaPresent) {
  BOOLEAN wasStopped = Snp->Mode->State == EfiSimpleNetworkStopped ? TRUE : FALSE;
  if (wasStopped) {
    EFI_STATUS status = Snp->Start(Snp);
    if (EFI_ERROR(status)) {
      (void)Snp->Stop(Snp);
      return status;
    }
  }
  EFI_STATUS result = EFI_DEVICE_ERROR;
  if (!EFI_ERROR(Snp->Initialize(Snp, 0, 0))) {
    *MediaPresent = Snp->Mode->MediaPresent;
    (void)Snp->Shutdown(Snp);
    result = EFI_SUCCESS;
  }
  if (wasStopped) (void)Snp->Stop(Snp);
  return result;
}

// Initialised: a device re-reads its link on Initialize, so cycle it all
// the way down and up, then restore what it was receiving.
EFI_STATUS ProbeInitialized(EFI_SIMPLE_NETWORK_PROTOCOL* Snp, BOOLEAN* MediaPresent) {
  EFI_SIMPLE_NETWORK_MODE* mode = Snp->Mode;
  // The list lives in the Mode record's fixed array; a count beyond it is
  // not something to copy from.
  if (mode->MCastFilterCount > MAX_MCAST_FILTER_CNT) return EFI_DEVICE_ERROR;
  ReceiveState saved{mode->ReceiveFilterMask, mode->ReceiveFilterSetting, mode->MCastFilterCount, nullptr};
  if (saved.MCastCount != 0) {
    saved.MCastList = static_cast<EFI_MAC_ADDRESS*>(
        PoolAllocateCopy(saved.MCastCount * sizeof(EFI_MAC_ADDRESS), mode->MCastFilter));
    if (saved.MCastList == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard freeList([&] { PoolFree(saved.MCastList); });

  EFI_STATUS status = Snp->Shutdown(Snp);
  if (EFI_ERROR(status)) return status;
  status = Snp->Stop(Snp);
  if (!EFI_ERROR(status)) status = Snp->Start(Snp);
  if (!EFI_ERROR(status)) status = Snp->Initialize(Snp, 0, 0);
  if (EFI_ERROR(status)) {
    BringBackUp(Snp, saved);
    return status;
  }
  *MediaPresent = mode->MediaPresent;
  return RestoreFilters(Snp, saved);
}

}  // namespace

EFI_STATUS ProbeMediaPresence(EFI_HANDLE Service, BOOLEAN* MediaPresent) {
  if (MediaPresent == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
  if (FindSimpleNetwork(Service, &snp) == nullptr || snp == nullptr || snp->Mode == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_MODE* mode = snp->Mode;
  if (!mode->MediaPresentSupported) return EFI_UNSUPPORTED;

  UINT32 interrupts = 0;
  EFI_STATUS status = snp->GetStatus(snp, &interrupts, nullptr);
  if (EFI_ERROR(status)) {
    // A device that is not initialised cannot answer GetStatus; the probe
    // below exists for exactly that device, so only an initialised (or
    // unknown) one's refusal is final.
    if (mode->State != EfiSimpleNetworkStopped && mode->State != EfiSimpleNetworkStarted) return status;
  } else if (mode->MediaPresent) {
    *MediaPresent = TRUE;
    return EFI_SUCCESS;
  }

  if (mode->State > EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  if (mode->State == EfiSimpleNetworkInitialized) return ProbeInitialized(snp, MediaPresent);
  return ProbeNotInitialized(snp, MediaPresent);
}
