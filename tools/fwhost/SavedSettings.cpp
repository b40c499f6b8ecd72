/*
 * Moves a port's iSCSI settings between the runtime variable store and a SavedPort. The port's MAC
 * address and VLAN give a variable name under which two records lie, told apart by vendor GUID:
 * the settings and the CHAP account. The initiator name is a third variable, shared by all ports.
 * Reading goes through ReadExact, which insists on the record's exact size, and then checks the
 * text fields before they are used as C strings; writing checks the initiator name before it
 * stores anything.
 */
#include "tools/fwhost/SavedSettings.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "iscsi/IscsiNameCheck.h"

namespace fwhost {
namespace {

// The variable services take a non-const GUID pointer, so the callers need a local copy whose
// address they can pass.
EFI_GUID NameGuid() { return EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID; }
EFI_GUID ChapGuid() { return ISCSI_CHAP_VARIABLE_GUID; }

// A text field holds its terminator within its width.
bool Terminated(const CHAR8* field, std::size_t width) { return std::memchr(field, 0, width) != nullptr; }

// The variable whole, when it has exactly `size` bytes.
EFI_STATUS ReadExact(EFI_RUNTIME_SERVICES* rt, const std::u16string& name, EFI_GUID vendor, void* out, UINTN size) {
  // The spare byte tells a record that is too long from one that fits: one byte over gives got ==
  // size + 1, and anything longer gives EFI_BUFFER_TOO_SMALL. Both end as EFI_COMPROMISED_DATA.
  std::vector<UINT8> buffer(size + 1);
  UINTN got = buffer.size();
  EFI_STATUS status = rt->GetVariable(const_cast<CHAR16*>(name.c_str()), &vendor, nullptr, &got, buffer.data());
  if (status == EFI_BUFFER_TOO_SMALL) return EFI_COMPROMISED_DATA;
  if (EFI_ERROR(status)) return status;
  if (got != size) return EFI_COMPROMISED_DATA;
  std::memcpy(out, buffer.data(), size);
  std::memset(buffer.data(), 0, buffer.size());
  return EFI_SUCCESS;
}

}  // namespace

// For the MAC 00 11 22 AA BB CC and VLAN 5 this gives 00-11-22-AA-BB-CC\0005; VLAN 0 means no
// suffix. The longest piece is the suffix, five characters and a terminator, which fits the eight
// bytes.
std::u16string PortRecordName(const UINT8* mac, std::size_t macSize, UINT16 vlan) {
  std::string text;
  char piece[8];
  for (std::size_t i = 0; i < macSize; ++i) {
    std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : "-%02X", mac[i]);
    text += piece;
  }
  if (vlan != 0) {
    std::snprintf(piece, sizeof piece, "\\%04X", vlan);
    text += piece;
  }
  // The text is plain ASCII, so widening it character by character gives correct UTF-16.
  return std::u16string(text.begin(), text.end());
}

SavedPort::~SavedPort() { std::memset(&chap, 0, sizeof chap); }

EFI_STATUS ReadSavedPort(EFI_RUNTIME_SERVICES* rt, const std::u16string& name, SavedPort& saved, std::string& why) {
  EFI_STATUS status = ReadExact(rt, name, NameGuid(), &saved.settings, sizeof saved.settings);
  if (status == EFI_COMPROMISED_DATA || (!EFI_ERROR(status) && !Terminated(saved.settings.TargetIqn,
                                                                           sizeof saved.settings.TargetIqn))) {
    why = "the port's iSCSI settings record is not one the setup form writes";
    return EFI_COMPROMISED_DATA;
  }
  // Other failures, EFI_NOT_FOUND among them, go back without a why, so the caller can word the
  // case of a port never saved itself.
  if (EFI_ERROR(status)) return status;
  status = ReadExact(rt, name, ChapGuid(), &saved.chap, sizeof saved.chap);
  if (status == EFI_NOT_FOUND) {
    saved.chap = {};
  } else if (EFI_ERROR(status) || saved.chap.ChapMode > ISCSI_CHAP_MUTUAL ||
             !Terminated(saved.chap.InitiatorChapName, ISCSI_CHAP_NAME_SIZE) ||
             !Terminated(saved.chap.InitiatorChapSecret, ISCSI_CHAP_SECRET_SIZE) ||
             !Terminated(saved.chap.TargetChapName, ISCSI_CHAP_NAME_SIZE) ||
             !Terminated(saved.chap.TargetChapSecret, ISCSI_CHAP_SECRET_SIZE)) {
    saved.chap = {};
    why = "the port's CHAP record is not one the setup form writes";
    // A failed read keeps its own status, while a record that was read but breaks the format
    // becomes EFI_COMPROMISED_DATA.
    return EFI_ERROR(status) && status != EFI_COMPROMISED_DATA ? status : EFI_COMPROMISED_DATA;
  }
  // The buffer is zeroed and one byte larger than the size offered, so the name ends in a
  // terminator even if the stored bytes have none.
  char initiator[ISCSI_NAME_MAX_SIZE + 1] = {};
  UINTN size = ISCSI_NAME_MAX_SIZE;
  EFI_GUID vendor = NameGuid();
  status = rt->GetVariable(const_cast<CHAR16*>(ISCSI_INITIATOR_NAME_VARIABLE_NAME), &vendor, nullptr, &size,
                           initiator);
  // A missing name is not an error here: initiator stays as it was, empty for a fresh SavedPort,
  // and the caller decides whether a name is needed.
  if (!EFI_ERROR(status)) saved.initiator = std::string(initiator, strnlen(initiator, size));
  return EFI_SUCCESS;
}

EFI_STATUS WriteSavedPort(EFI_RUNTIME_SERVICES* rt, const std::u16string& name, const SavedPort& saved,
                          std::string& why) {
  std::vector<CHAR8> iqn(saved.initiator.begin(), saved.initiator.end());
  // The + 1 counts the terminator that is added below. The check runs on the copy in iqn, and that
  // copy is what gets stored, not saved.initiator.
  if (iqn.size() + 1 > ISCSI_NAME_MAX_SIZE || EFI_ERROR(CheckIscsiName(iqn.data(), iqn.size()))) {
    why = "the initiator name '" + saved.initiator +
          "' is refused (an iqn. name of at most 223 characters: a-z, 0-9, '.', '-', ':')";
    return EFI_INVALID_PARAMETER;
  }
  iqn.push_back(0);
  EFI_GUID nameGuid = NameGuid(), chapGuid = ChapGuid();
  auto* n = const_cast<CHAR16*>(name.c_str());
  // Each write is made only if the one before it succeeded, so the status returned is that of the
  // first failure. Records written before it stay in the store.
  EFI_STATUS status = rt->SetVariable(n, &nameGuid, ISCSI_CONFIG_VARIABLE_ATTRIBUTES, sizeof saved.settings,
                                      const_cast<ISCSI_PORT_SETTINGS*>(&saved.settings));
  if (!EFI_ERROR(status)) {
    status = rt->SetVariable(n, &chapGuid, ISCSI_CONFIG_VARIABLE_ATTRIBUTES, sizeof saved.chap,
                             const_cast<ISCSI_CHAP_SETTINGS*>(&saved.chap));
  }
  if (!EFI_ERROR(status)) {
    status = rt->SetVariable(const_cast<CHAR16*>(ISCSI_INITIATOR_NAME_VARIABLE_NAME), &nameGuid,
                             ISCSI_CONFIG_VARIABLE_ATTRIBUTES, iqn.size(), iqn.data());
  }
  if (EFI_ERROR(status)) why = "storing the port's settings failed";
  return status;
}

}  // namespace fwhost
