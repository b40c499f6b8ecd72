// 802.1Q VLAN devices: a VLAN device is a controller whose device path is
// its port's path followed by a VLAN node (03 14 06 00, then the 16-bit id,
// little-endian).
#pragma once
#include "uefi/SystemTable.h"

// The id of the first VLAN node on the handle's device path; 0 when the
// handle has no path or the path has no VLAN node.
UINT16 VlanIdOfHandle(EFI_HANDLE Service);

// The VLAN device with that id directly below Controller, or null.
EFI_HANDLE FindVlanHandle(EFI_HANDLE Controller, UINT16 VlanId);
