// The rule every iSCSI name the driver keeps must follow: the initiator
// name, and target names from the form and from DHCP.
#pragma once
#include "uefi/Status.h"

// Lower-cases the first Length bytes of Name in place, then accepts them
// only as an "iqn." name: at least four characters, each a-z, 0-9, ":", "-"
// or ".". A NUL among them is refused, like any other character. The bytes
// before a refused character are already lower-cased. EFI_PROTOCOL_ERROR
// for a name that is refused; EFI_INVALID_PARAMETER for a null Name with a
// length.
EFI_STATUS CheckIscsiName(CHAR8* Name, UINTN Length);
