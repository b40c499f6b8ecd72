#include "ip4config/NicIp4Variable.h"

#include "lib/base/Pool.h"
#include "lib/driver/LibGlobals.h"
#include "lib/driver/Variables.h"

namespace {

// EFI_SUCCESS with a new copy, EFI_BAD_BUFFER_SIZE (nothing returned) for a
// value whose size does not match its own RouteTableSize, or the read's
// failure.
EFI_STATUS ReadStoredRecord(const CHAR16* VariableName, NIC_IP4_SETTINGS** Settings) {
  *Settings = nullptr;
  VOID* value = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVariableAlloc(VariableName, &NIC_IP4_SETTINGS_GUID, &value, &size);
  if (EFI_ERROR(status)) return status;

  auto* record = static_cast<NIC_IP4_SETTINGS*>(value);
  // The count is only looked at once the header is known to be there, and
  // the entries are only trusted when all of them were stored.
  if (size < sizeof(NIC_IP4_SETTINGS) || size != NicSettingsSize(record->IpConfig.RouteTableSize.Get())) {
    PoolFree(record);
    return EFI_BAD_BUFFER_SIZE;
  }
  SetNicRouteTable(record);
  *Settings = record;
  return EFI_SUCCESS;
}

}  // namespace

NIC_IP4_SETTINGS* ReadNicSettings(const CHAR16* VariableName) {
  NIC_IP4_SETTINGS* record = nullptr;
  (void)ReadStoredRecord(VariableName, &record);
  return record;
}

EFI_STATUS WriteNicSettings(const CHAR16* VariableName, const NIC_IP4_SETTINGS* Settings) {
  if (Settings == nullptr) {
    return LibRuntimeServices->SetVariable(VariableName, &NIC_IP4_SETTINGS_GUID, NIC_IP4_SETTINGS_ATTRIBUTES, 0,
                                           nullptr);
  }
  UINTN size = UINTN(NicSettingsSize(Settings->IpConfig.RouteTableSize.Get()));
  return LibRuntimeServices->SetVariable(VariableName, &NIC_IP4_SETTINGS_GUID, NIC_IP4_SETTINGS_ATTRIBUTES, size,
                                         Settings);
}

NIC_IP4_SETTINGS* LoadValidNicSettings(const CHAR16* VariableName) {
  NIC_IP4_SETTINGS* record = nullptr;
  EFI_STATUS status = ReadStoredRecord(VariableName, &record);
  if (status == EFI_BAD_BUFFER_SIZE) {
    // A value of the wrong size is as unusable as one that fails the check,
    // and would otherwise stay under the port's name for good.
    (void)WriteNicSettings(VariableName, nullptr);
    return nullptr;
  }
  if (record == nullptr) return nullptr;
  if (!CheckNicSettings(record)) {
    (void)WriteNicSettings(VariableName, nullptr);
    PoolFree(record);
    return nullptr;
  }
  return record;
}
