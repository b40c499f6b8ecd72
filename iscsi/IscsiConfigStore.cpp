/*
 * Moves a port's two fixed-size records between the firmware's variable store and the caller. Both
 * are filed under the same variable name, made from the port's hardware address and VLAN id, and
 * only the vendor GUID tells them apart. A read fills a local copy and checks its size and content
 * before the caller's record is touched, while a write hands the caller's bytes to the store
 * unchecked. The default functions fill a record in memory and store nothing.
 */
#include "iscsi/IscsiConfigStore.h"

#include "iscsi/IscsiTextConversions.h"
#include "lib/base/Memory.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/MacAddress.h"
#include "lib/net/Vlan.h"

namespace {

// Stops at Width, so a field filled to its last byte gives FALSE instead of a read into the next
// field.
BOOLEAN TerminatedWithin(const CHAR8* Text, UINTN Width) {
  for (UINTN i = 0; i < Width; ++i) {
    if (Text[i] == 0) return TRUE;
  }
  return FALSE;
}

// Reads exactly Size bytes into Record. A value of any other size is not a
// record of this kind: a shorter one would leave the tail of the record
// from before, a longer one is refused by the store.
EFI_STATUS ReadWholeRecord(const CHAR16* Name, const EFI_GUID* Vendor, UINTN Size, VOID* Record) {
  // Goes in as the room in Record and comes back as the size of the stored value, so Size itself
  // is kept for the comparison.
  UINTN size = Size;
  EFI_STATUS status = LibRuntimeServices->GetVariable(Name, Vendor, nullptr, &size, Record);
  // For the 259-byte settings record, a stored 260 bytes end here, while 258 bytes are read and
  // then fail the size comparison.
  if (status == EFI_BUFFER_TOO_SMALL) return EFI_COMPROMISED_DATA;
  if (EFI_ERROR(status)) return status;
  return size == Size ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

}  // namespace

EFI_STATUS PortVariableNameOfHandle(EFI_HANDLE Controller, CHAR16* Name) {
  EFI_MAC_ADDRESS mac{};
  UINTN macSize = 0;
  EFI_STATUS status = MacAddressOfHandle(Controller, &mac, &macSize);
  if (EFI_ERROR(status)) return status;
  // Reached only once the address is known, so Name stays as it was on failure.
  MacToPortName(mac.Addr, macSize, VlanIdOfHandle(Controller), Name);
  return EFI_SUCCESS;
}

EFI_STATUS ReadPortSettings(const CHAR16* Name, ISCSI_PORT_SETTINGS* Settings) {
  ISCSI_PORT_SETTINGS record;
  EFI_STATUS status = ReadWholeRecord(Name, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, sizeof record, &record);
  if (EFI_ERROR(status)) return status;
  // The right size does not prove a terminator: 224 non-zero bytes here would let a string
  // function run on into TargetIpAddress.
  if (!TerminatedWithin(record.TargetIqn, sizeof record.TargetIqn)) return EFI_COMPROMISED_DATA;
  *Settings = record;
  return EFI_SUCCESS;
}

EFI_STATUS ReadChapSettings(const CHAR16* Name, ISCSI_CHAP_SETTINGS* Chap) {
  ISCSI_CHAP_SETTINGS record;
  EFI_STATUS status = ReadWholeRecord(Name, &ISCSI_CHAP_VARIABLE_GUID, sizeof record, &record);
  // The status is tested first because a failed read may leave the local record unset. A failed
  // check sets the status instead of returning, since a refused record can hold secrets too and
  // must still reach the wipe.
  if (!EFI_ERROR(status) && !(TerminatedWithin(record.InitiatorChapName, sizeof record.InitiatorChapName) &&
                              TerminatedWithin(record.InitiatorChapSecret, sizeof record.InitiatorChapSecret) &&
                              TerminatedWithin(record.TargetChapName, sizeof record.TargetChapName) &&
                              TerminatedWithin(record.TargetChapSecret, sizeof record.TargetChapSecret) &&
                              IsKnownChapMode(record.ChapMode))) {
    status = EFI_COMPROMISED_DATA;
  }
  if (!EFI_ERROR(status)) *Chap = record;
  // The secrets are not left behind on the stack.
  ZeroBytes(&record, sizeof record);
  return status;
}

EFI_STATUS WritePortSettings(const CHAR16* Name, const ISCSI_PORT_SETTINGS* Settings) {
  return LibRuntimeServices->SetVariable(Name, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                                         ISCSI_CONFIG_VARIABLE_ATTRIBUTES, sizeof *Settings, Settings);
}

EFI_STATUS WriteChapSettings(const CHAR16* Name, const ISCSI_CHAP_SETTINGS* Chap) {
  return LibRuntimeServices->SetVariable(Name, &ISCSI_CHAP_VARIABLE_GUID, ISCSI_CONFIG_VARIABLE_ATTRIBUTES,
                                         sizeof *Chap, Chap);
}

// A size of zero makes SetVariable delete the variable. The results are dropped, so the CHAP
// record is tried whatever became of the settings record.
VOID DeletePortRecords(const CHAR16* Name) {
  (void)LibRuntimeServices->SetVariable(Name, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, 0, 0, nullptr);
  (void)LibRuntimeServices->SetVariable(Name, &ISCSI_CHAP_VARIABLE_GUID, 0, 0, nullptr);
}

VOID DefaultPortSettings(const EFI_MAC_ADDRESS* Mac, UINTN MacSize, ISCSI_PORT_SETTINGS* Settings) {
  ZeroBytes(Settings, sizeof *Settings);
  // An 8-byte address gives its first 6 bytes; a 3-byte one gives 3, and the rest keep the zeros
  // written above.
  UINTN count = MacSize < sizeof Settings->SessionIsid ? MacSize : sizeof Settings->SessionIsid;
  CopyBytes(Settings->SessionIsid, Mac->Addr, count);
  Settings->SessionIsid[0] &= ISCSI_ISID_OUI_MASK;
}

// All zero is itself a valid record: the mode is ISCSI_CHAP_NONE and each text is empty but
// terminated, so it would pass the checks of ReadChapSettings.
VOID DefaultChapSettings(ISCSI_CHAP_SETTINGS* Chap) { ZeroBytes(Chap, sizeof *Chap); }

BOOLEAN IsKnownChapMode(UINT8 Mode) {
  return Mode == ISCSI_CHAP_NONE || Mode == ISCSI_CHAP_ONE_WAY || Mode == ISCSI_CHAP_MUTUAL ? TRUE : FALSE;
}
