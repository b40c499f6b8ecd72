// The list of the network ports the driver has seen ("iSCSIDeviceList"),
// through which the records of ports that have gone are found and deleted.
#pragma once
#include "uefi/SystemTable.h"

// Reconciles the list with the ports present now (every handle with a
// managed-network service binding, in the order the firmware gives them):
// the records of each listed port that is no longer present are deleted,
// and the list is rewritten with the present ports in handle order. The
// status is that of the size probe of the old list (EFI_BUFFER_TOO_SMALL
// when there was one, EFI_NOT_FOUND when not), or the failure that left
// everything as it was: no port to list, an unreadable list, a port whose
// address cannot be read (its records could not be told from those of a
// port that went), or no memory. A stored list whose size does not match
// its count is taken for no list: it is rewritten and nothing is deleted.
// At most ISCSI_NIC_LIST_MAX_ITEMS ports are listed, the first in order.
EFI_STATUS SyncNicListVariable();
