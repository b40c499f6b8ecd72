#include "ip4config/NicIp4Purge.h"

#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/String.h"
#include "lib/driver/LibGlobals.h"
#include "lib/driver/Variables.h"
#include "lib/net/MacAddress.h"
#include "uefi/protocol/ManagedNetwork.h"

constinit BOOLEAN NicSettingsPurged = FALSE;

namespace {

// EFI_SUCCESS when a port has the address; EFI_NOT_FOUND only when every
// port was read and none has it (or there is no port at all). Any other
// answer means the port may be there, unseen.
EFI_STATUS FindNic(const NIC_HW_IDENTITY* Identity) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = LibBootServices->LocateHandleBuffer(
      ByProtocol, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;

  EFI_STATUS answer = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    EFI_MAC_ADDRESS address{};
    UINTN length = 0;
    status = MacAddressOfHandle(handles[i], &address, &length);
    if (EFI_ERROR(status)) {
      // One port that cannot be read says nothing about the others, and it
      // may be the one the record belongs to; whatever its failure was, the
      // answer can no longer be "not there".
      answer = EFI_NOT_READY;
      continue;
    }
    if (length == Identity->AddressLength && length <= sizeof(Identity->MacAddress) &&
        CompareBytes(address.Addr, Identity->MacAddress.Addr, length) == 0) {
      answer = EFI_SUCCESS;
      break;
    }
  }
  PoolFree(handles);
  return answer;
}

// The walk's next variable into *Name, growing the buffer (contents kept)
// for as long as the service asks for more room, so that every answer seen
// by the caller is a finished step.
EFI_STATUS NextVariableName(CHAR16** Name, UINTN* Capacity, EFI_GUID* Vendor) {
  for (;;) {
    UINTN size = *Capacity;
    EFI_STATUS status = LibRuntimeServices->GetNextVariableName(&size, *Name, Vendor);
    if (status != EFI_BUFFER_TOO_SMALL) return status;
    // A size that does not grow would repeat the same call for ever.
    if (size <= *Capacity) return EFI_DEVICE_ERROR;
    auto* grown = static_cast<CHAR16*>(PoolReallocate(*Capacity, size, *Name));
    if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
    *Name = grown;
    *Capacity = size;
  }
}

}  // namespace

BOOLEAN IsNicPresent(const NIC_HW_IDENTITY* Identity) { return FindNic(Identity) == EFI_SUCCESS ? TRUE : FALSE; }

VOID PurgeOrphanNicSettings() {
  if (NicSettingsPurged) return;
  // Set before anything else, so a scan that is re-entered or stops early is
  // not started again.
  NicSettingsPurged = TRUE;

  UINTN capacity = sizeof(CHAR16);
  auto* name = static_cast<CHAR16*>(PoolAllocateZeroed(capacity));
  if (name == nullptr) return;
  EFI_GUID vendor{};

  EFI_STATUS status = NextVariableName(&name, &capacity, &vendor);
  while (!EFI_ERROR(status)) {
    if (!GuidsEqual(&vendor, &NIC_IP4_SETTINGS_GUID)) {
      status = NextVariableName(&name, &capacity, &vendor);
      continue;
    }
    VOID* value = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(ReadVariableAlloc(name, &vendor, &value, &size))) break;
    // A value too short to name a port is not known to be an orphan and is
    // left alone.
    EFI_STATUS presence = EFI_COMPROMISED_DATA;
    if (size >= sizeof(NIC_HW_IDENTITY)) presence = FindNic(static_cast<const NIC_HW_IDENTITY*>(value));
    PoolFree(value);
    if (presence != EFI_NOT_FOUND) {
      status = NextVariableName(&name, &capacity, &vendor);
      continue;
    }
    // Deleting the variable the walk stands on would lose the walk's place:
    // step past it first, then delete it by a copy of its name.
    auto* orphan = static_cast<CHAR16*>(PoolAllocateCopy((WideStrLength(name) + 1) * sizeof(CHAR16), name));
    if (orphan == nullptr) break;
    status = NextVariableName(&name, &capacity, &vendor);
    (void)LibRuntimeServices->SetVariable(orphan, &NIC_IP4_SETTINGS_GUID, NIC_IP4_SETTINGS_ATTRIBUTES, 0, nullptr);
    PoolFree(orphan);
  }
  PoolFree(name);
}
