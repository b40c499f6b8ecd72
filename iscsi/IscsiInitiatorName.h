// The system's iSCSI initiator name, kept in "I_NAME" and published on the
// driver's image handle through EFI_ISCSI_INITIATOR_NAME_PROTOCOL.
#pragma once
#include "uefi/protocol/IscsiInitiatorName.h"

extern EFI_ISCSI_INITIATOR_NAME_PROTOCOL IscsiInitiatorName;

// The stored name into Buffer, terminator included. EFI_NOT_FOUND when none
// was ever set; EFI_BUFFER_TOO_SMALL with the size needed in *BufferSize.
// A stored value that is not a name with its terminator within
// ISCSI_NAME_MAX_SIZE bytes is EFI_COMPROMISED_DATA, and the bytes it put
// into Buffer are cleared, so no reader takes it for a string.
EFI_STATUS EFIAPI IscsiInitiatorNameGet(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
// Stores the *BufferSize bytes of Buffer, a name and its terminator, once
// the name passes CheckIscsiName, which lower-cases it in the caller's
// buffer. A size above ISCSI_NAME_MAX_SIZE is cut to it in *BufferSize and
// refused with EFI_INVALID_PARAMETER, as is a last byte that is not the
// terminator. A refused name leaves the stored one as it was.
EFI_STATUS EFIAPI IscsiInitiatorNameSet(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
