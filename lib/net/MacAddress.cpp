/*
 * Reads a port's current hardware address and renders it as text. The address comes from the
 * simple network's Mode record when FindSimpleNetwork yields one, else from a short-lived
 * managed-network child that fills a local record; both routes meet in one length check and copy.
 * MacTextOfHandle builds on that result and adds the VLAN id, leaving the caller's pointer alone
 * until its buffer exists.
 */
#include "lib/net/MacAddress.h"

#include "lib/base/Format.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/NicHandles.h"
#include "lib/net/Vlan.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace {

// The simple-network mode as a managed-network child reports it.
EFI_STATUS ModeThroughManagedNetwork(EFI_HANDLE Service, EFI_SIMPLE_NETWORK_MODE* Mode) {
  VOID* iface = nullptr;
  EFI_STATUS status =
      LibBootServices->HandleProtocol(Service, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &iface);
  if (EFI_ERROR(status)) return status;
  auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(iface);

  // A null handle asks CreateChild for a new one. Once that succeeds, a failing look-up runs on to
  // DestroyChild just as a good one does, so neither returns early.
  EFI_HANDLE child = nullptr;
  status = binding->CreateChild(binding, &child);
  if (EFI_ERROR(status)) return status;

  VOID* mnp = nullptr;
  status = LibBootServices->HandleProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &mnp);
  if (!EFI_ERROR(status)) {
    auto* managed = static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(mnp);
    status = managed->GetModeData(managed, nullptr, Mode);
    // An unconfigured child still reports the port's mode.
    if (status == EFI_NOT_STARTED) status = EFI_SUCCESS;
  }
  (void)binding->DestroyChild(binding, child);
  // The look-up's status is the answer; that of DestroyChild is dropped.
  return status;
}

}  // namespace

EFI_STATUS MacAddressOfHandle(EFI_HANDLE Service, EFI_MAC_ADDRESS* Address, UINTN* AddressSize) {
  if (Address == nullptr || AddressSize == nullptr) return EFI_INVALID_PARAMETER;
  // Declared out here because mode may point at it until the copy below.
  EFI_SIMPLE_NETWORK_MODE localMode{};
  const EFI_SIMPLE_NETWORK_MODE* mode = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
  if (FindSimpleNetwork(Service, &snp) != nullptr && snp->Mode != nullptr) {
    mode = snp->Mode;
  } else {
    EFI_STATUS status = ModeThroughManagedNetwork(Service, &localMode);
    if (EFI_ERROR(status)) return status;
    mode = &localMode;
  }
  // The size comes from another driver; the caller's buffer holds one
  // EFI_MAC_ADDRESS and no more.
  if (mode->HwAddressSize > sizeof(EFI_MAC_ADDRESS)) return EFI_DEVICE_ERROR;
  *AddressSize = mode->HwAddressSize;
  CopyBytes(Address->Addr, mode->CurrentAddress.Addr, mode->HwAddressSize);
  return EFI_SUCCESS;
}

EFI_STATUS MacTextOfHandle(EFI_HANDLE Service, EFI_HANDLE Image, CHAR16** MacString) {
  (void)Image;
  if (MacString == nullptr) return EFI_INVALID_PARAMETER;
  EFI_MAC_ADDRESS address{};
  UINTN size = 0;
  EFI_STATUS status = MacAddressOfHandle(Service, &address, &size);
  if (EFI_ERROR(status)) return status;

  // Two digits a byte, "\" and four digits, a terminator: 2 * size + 6
  // characters, which is (size + 3) * 4 bytes.
  auto* text = static_cast<CHAR16*>(PoolAllocateZeroed((size + 3) * 4));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  *MacString = text;

  CHAR16* p = text;
  // Each call's return value moves p past the digits written. Six bytes give 12 digits; VLAN 100
  // adds the backslash and 0064, and with the terminator that is 18 characters, or 36 bytes,
  // exactly the (6 + 3) * 4 allocated.
  for (UINTN i = 0; i < size; ++i) p += NumberToWide(p, NUMBER_HEX | NUMBER_ZERO_PAD, address.Addr[i], 2);
  UINT16 vlanId = VlanIdOfHandle(Service);
  if (vlanId != 0) {
    *p++ = u'\\';
    p += NumberToWide(p, NUMBER_HEX | NUMBER_ZERO_PAD, vlanId, 4);
  }
  *p = 0;
  return EFI_SUCCESS;
}
