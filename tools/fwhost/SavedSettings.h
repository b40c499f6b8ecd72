// A port's iSCSI records as the firmware keeps them: read and written
// through the runtime variable services in their stored formats, so fwhost
// needs nothing of the driver's own code to boot what the setup form saved
// or to store what a command line asks for.
#pragma once
#include <string>

#include "iscsi/IscsiConfigRecords.h"
#include "uefi/SystemTable.h"

namespace fwhost {

// The records' variable name of a port: its MAC address as upper-case
// hexadecimal pairs joined by "-", and "\VVVV" for a VLAN device.
std::u16string PortRecordName(const UINT8* mac, std::size_t macSize, UINT16 vlan);

struct SavedPort {
  ISCSI_PORT_SETTINGS settings{};
  ISCSI_CHAP_SETTINGS chap{};  // holds secrets: wiped by the destructor
  std::string initiator;       // empty when no name was ever set
  ~SavedPort();
};

// What the store holds for the port. EFI_NOT_FOUND when the port was never
// saved; EFI_COMPROMISED_DATA (with `why`) when a record is not one of the
// stored format. A missing CHAP record is CHAP off, as for the driver.
EFI_STATUS ReadSavedPort(EFI_RUNTIME_SERVICES* rt, const std::u16string& name, SavedPort& saved, std::string& why);

// Both records, then the initiator name, which must pass the initiator's
// own name rules first (it is stored lower-cased, as its Set stores it).
EFI_STATUS WriteSavedPort(EFI_RUNTIME_SERVICES* rt, const std::u16string& name, const SavedPort& saved,
                          std::string& why);

}  // namespace fwhost
