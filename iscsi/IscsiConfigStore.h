// A port's two stored records: where they live, how they are read, written
// and deleted, and what stands in for them when a port has none.
#pragma once
#include "iscsi/IscsiConfigRecords.h"
#include "iscsi/IscsiTextConversions.h"
#include "uefi/SystemTable.h"

// The port's record name (MacToPortName of its current address and VLAN
// id) into Name, which holds PORT_NAME_UNITS units.
EFI_STATUS PortVariableNameOfHandle(EFI_HANDLE Controller, CHAR16* Name);

// The record as stored, whole. EFI_NOT_FOUND when the port has none;
// EFI_COMPROMISED_DATA when what is stored is not such a record (another
// size, a text field without its terminator, a CHAP mode that is none of
// the three). On any failure the output is left as it was.
EFI_STATUS ReadPortSettings(const CHAR16* Name, ISCSI_PORT_SETTINGS* Settings);
EFI_STATUS ReadChapSettings(const CHAR16* Name, ISCSI_CHAP_SETTINGS* Chap);

EFI_STATUS WritePortSettings(const CHAR16* Name, const ISCSI_PORT_SETTINGS* Settings);
EFI_STATUS WriteChapSettings(const CHAR16* Name, const ISCSI_CHAP_SETTINGS* Chap);

// Both records of the port go; a record that is not there is no failure.
VOID DeletePortRecords(const CHAR16* Name);

// What a port that was never saved shows: all zero but the ISID, which is
// the first six bytes of the port's address as an OUI-format ISID (type
// bits cleared). A shorter address leaves the rest of the ISID zero.
VOID DefaultPortSettings(const EFI_MAC_ADDRESS* Mac, UINTN MacSize, ISCSI_PORT_SETTINGS* Settings);
// CHAP off, no names, no secrets.
VOID DefaultChapSettings(ISCSI_CHAP_SETTINGS* Chap);

// ISCSI_CHAP_NONE, ISCSI_CHAP_ONE_WAY or ISCSI_CHAP_MUTUAL. Any other value
// would be taken for one-way CHAP by a login and reported as a CHAP type
// of its own in the boot table.
BOOLEAN IsKnownChapMode(UINT8 Mode);
