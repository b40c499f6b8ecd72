// The hardware address of a network port and the text form drivers use to
// name the port's stored records.
#pragma once
#include "uefi/SystemTable.h"

// The current address of the port serving Service, read from its simple
// network mode, or, when none is reachable, from a managed-network child
// made for the purpose and destroyed again. Only *AddressSize bytes of
// *Address are written. EFI_DEVICE_ERROR when the device reports an address
// longer than an EFI_MAC_ADDRESS.
EFI_STATUS MacAddressOfHandle(EFI_HANDLE Service, EFI_MAC_ADDRESS* Address, UINTN* AddressSize);

// The address as upper-case hexadecimal digit pairs without separators,
// then, for a VLAN device, "\" and the VLAN id as four hexadecimal digits
// (VLAN 100: "...\0064"). *MacString is a new pool string the caller frees.
// Image is not used.
EFI_STATUS MacTextOfHandle(EFI_HANDLE Service, EFI_HANDLE Image, CHAR16** MacString);
