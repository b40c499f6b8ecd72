#include "iscsi/IscsiInitiatorName.h"

#include "iscsi/IscsiConfigRecords.h"
#include "iscsi/IscsiNameCheck.h"
#include "lib/base/Memory.h"
#include "lib/driver/LibGlobals.h"

constinit EFI_ISCSI_INITIATOR_NAME_PROTOCOL IscsiInitiatorName = {
    .Get = IscsiInitiatorNameGet,
    .Set = IscsiInitiatorNameSet,
};

EFI_STATUS EFIAPI IscsiInitiatorNameGet(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  (void)This;
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = LibRuntimeServices->GetVariable(
      ISCSI_INITIATOR_NAME_VARIABLE_NAME, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, nullptr, BufferSize, Buffer);
  if (EFI_ERROR(status)) return status;
  // Readers keep the name in a buffer of ISCSI_NAME_MAX_SIZE bytes and read
  // it up to its terminator; only a value that fits that is handed out.
  const auto* name = static_cast<const CHAR8*>(Buffer);
  UINTN size = *BufferSize;
  if (size == 0 || size > ISCSI_NAME_MAX_SIZE || name[size - 1] != 0) {
    ZeroBytes(Buffer, size);
    return EFI_COMPROMISED_DATA;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IscsiInitiatorNameSet(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  (void)This;
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize > ISCSI_NAME_MAX_SIZE) {
    *BufferSize = ISCSI_NAME_MAX_SIZE;
    return EFI_INVALID_PARAMETER;
  }
  auto* name = static_cast<CHAR8*>(Buffer);
  // A size of 0 is an empty name like a size of 1; its length must not
  // wrap around to the largest there is.
  UINTN length = *BufferSize == 0 ? 0 : *BufferSize - 1;
  EFI_STATUS status = CheckIscsiName(name, length);
  if (EFI_ERROR(status)) return status;
  // The size counts the terminator: without it the stored name would run
  // on into whatever follows it in a reader's buffer.
  if (name[length] != 0) return EFI_INVALID_PARAMETER;
  return LibRuntimeServices->SetVariable(ISCSI_INITIATOR_NAME_VARIABLE_NAME, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                                         ISCSI_CONFIG_VARIABLE_ATTRIBUTES, *BufferSize, Buffer);
}
