// A port's NIC IPv4 record in its non-volatile variable: the variable is
// named by the port alone (VariableName, the MAC-based name the port's
// context holds) under NIC_IP4_SETTINGS_GUID, with attributes 7, and holds
// exactly one record. Everything runs at the caller's TPL.
#pragma once
#include "ip4config/NicIp4Settings.h"
#include "uefi/SystemTable.h"

// A new copy of the stored record with RouteTable set to the copy's own
// entries, or null when there is none, it cannot be read, or its size is not
// that of a header and its RouteTableSize entries. The caller frees it with
// PoolFree.
NIC_IP4_SETTINGS* ReadNicSettings(const CHAR16* VariableName);

// Stores Settings and its RouteTableSize entries; null deletes the variable
// (EFI_NOT_FOUND when there was none). The SetVariable status, unchanged.
EFI_STATUS WriteNicSettings(const CHAR16* VariableName, const NIC_IP4_SETTINGS* Settings);

// ReadNicSettings, when the record passes CheckNicSettings. A stored value
// that is not a valid record (a failed check or a wrong size) is deleted and
// null returned; a value that could not be read at all is left alone.
NIC_IP4_SETTINGS* LoadValidNicSettings(const CHAR16* VariableName);
