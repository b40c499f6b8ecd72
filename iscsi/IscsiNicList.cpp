#include "iscsi/IscsiNicList.h"

#include "iscsi/IscsiConfigRecords.h"
#include "iscsi/IscsiConfigStore.h"
#include "iscsi/IscsiTextConversions.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/MacAddress.h"
#include "lib/net/Vlan.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace {

ISCSI_NIC_LIST_ITEM* ItemAt(UINT8* List, UINTN Index) {
  return reinterpret_cast<ISCSI_NIC_LIST_ITEM*>(List + ISCSI_NIC_LIST_ITEMS_OFFSET +
                                                sizeof(ISCSI_NIC_LIST_ITEM) * Index);
}

BOOLEAN SamePort(const ISCSI_NIC_LIST_ITEM* A, const ISCSI_NIC_LIST_ITEM* B) {
  return A->MacAddressSize == B->MacAddressSize && A->VlanId.Get() == B->VlanId.Get() &&
         CompareBytes(A->MacAddress, B->MacAddress, A->MacAddressSize) == 0;
}

// The count must account for every byte, and every item must name an
// address: an item's name is what gets deleted.
BOOLEAN WellFormedList(UINT8* List, UINTN Size) {
  if (Size < ISCSI_NIC_LIST_ITEMS_OFFSET) return FALSE;
  UINTN count = reinterpret_cast<const ISCSI_NIC_LIST_RECORD*>(List)->Count;
  if (Size != IscsiNicListSize(count)) return FALSE;
  for (UINTN i = 0; i < count; ++i) {
    UINT8 macSize = ItemAt(List, i)->MacAddressSize;
    if (macSize == 0 || macSize > sizeof(EFI_MAC_ADDRESS)) return FALSE;
  }
  return TRUE;
}

// The item of each present port, in handle order, into Items (room for
// Count items, zero-filled).
EFI_STATUS DescribePorts(const EFI_HANDLE* Handles, UINTN Count, UINT8* Items) {
  for (UINTN i = 0; i < Count; ++i) {
    EFI_MAC_ADDRESS mac{};
    UINTN macSize = 0;
    EFI_STATUS status = MacAddressOfHandle(Handles[i], &mac, &macSize);
    if (EFI_ERROR(status)) return status;
    auto* item = reinterpret_cast<ISCSI_NIC_LIST_ITEM*>(Items + sizeof(ISCSI_NIC_LIST_ITEM) * i);
    CopyBytes(item->MacAddress, mac.Addr, macSize);
    item->MacAddressSize = UINT8(macSize);
    item->VlanId.Set(VlanIdOfHandle(Handles[i]));
  }
  return EFI_SUCCESS;
}

// Moves the items of present ports to the front of the old list, keeping
// the order of the ports, and deletes the records of those left behind.
VOID DeleteRecordsOfGonePorts(UINT8* OldList, UINT8* PresentItems, UINTN PresentCount) {
  UINTN count = reinterpret_cast<const ISCSI_NIC_LIST_RECORD*>(OldList)->Count;
  UINTN kept = 0;
  for (UINTN h = 0; h < PresentCount && kept < count; ++h) {
    const auto* present = reinterpret_cast<const ISCSI_NIC_LIST_ITEM*>(PresentItems + sizeof(ISCSI_NIC_LIST_ITEM) * h);
    for (UINTN j = kept; j < count; ++j) {
      if (!SamePort(ItemAt(OldList, j), present)) continue;
      if (j != kept) {
        ISCSI_NIC_LIST_ITEM swap = *ItemAt(OldList, j);
        *ItemAt(OldList, j) = *ItemAt(OldList, kept);
        *ItemAt(OldList, kept) = swap;
      }
      ++kept;
    }
  }
  for (UINTN j = kept; j < count; ++j) {
    const ISCSI_NIC_LIST_ITEM* gone = ItemAt(OldList, j);
    CHAR16 name[PORT_NAME_UNITS];
    MacToPortName(gone->MacAddress, gone->MacAddressSize, gone->VlanId.Get(), name);
    DeletePortRecords(name);
  }
}

}  // namespace

EFI_STATUS SyncNicListVariable() {
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = LibBootServices->LocateHandleBuffer(
      ByProtocol, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr, &handleCount, &handles);
  if (EFI_ERROR(status)) return status;
  ScopeGuard freeHandles([&] { PoolFree(handles); });

  UINTN oldSize = 0;
  const EFI_STATUS probe =
      LibRuntimeServices->GetVariable(ISCSI_NIC_LIST_VARIABLE_NAME, &ISCSI_FORMSET_GUID, nullptr, &oldSize, nullptr);
  if (probe != EFI_BUFFER_TOO_SMALL && probe != EFI_NOT_FOUND) return probe;

  // The new list is made before anything is deleted: every present port
  // must be known for certain before a listed one counts as gone. It has an
  // item for every port, though only the first ones fit its count.
  auto* list = static_cast<UINT8*>(PoolAllocateZeroed(IscsiNicListSize(handleCount)));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeList([&] { PoolFree(list); });
  UINT8* presentItems = list + ISCSI_NIC_LIST_ITEMS_OFFSET;
  status = DescribePorts(handles, handleCount, presentItems);
  if (EFI_ERROR(status)) return status;

  if (probe == EFI_BUFFER_TOO_SMALL) {
    auto* oldList = static_cast<UINT8*>(PoolAllocate(oldSize));
    if (oldList == nullptr) return EFI_OUT_OF_RESOURCES;
    ScopeGuard freeOldList([&] { PoolFree(oldList); });
    status =
        LibRuntimeServices->GetVariable(ISCSI_NIC_LIST_VARIABLE_NAME, &ISCSI_FORMSET_GUID, nullptr, &oldSize, oldList);
    if (EFI_ERROR(status)) return status;
    if (WellFormedList(oldList, oldSize)) DeleteRecordsOfGonePorts(oldList, presentItems, handleCount);
  }

  UINTN listed = handleCount < ISCSI_NIC_LIST_MAX_ITEMS ? handleCount : ISCSI_NIC_LIST_MAX_ITEMS;
  reinterpret_cast<ISCSI_NIC_LIST_RECORD*>(list)->Count = UINT8(listed);
  (void)LibRuntimeServices->SetVariable(ISCSI_NIC_LIST_VARIABLE_NAME, &ISCSI_FORMSET_GUID,
                                        ISCSI_CONFIG_VARIABLE_ATTRIBUTES, IscsiNicListSize(listed), list);
  return probe;
}
