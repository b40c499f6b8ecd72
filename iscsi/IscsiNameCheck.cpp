/*
 * Folds and checks each byte in one pass, then tests the prefix on the folded text.
 */
#include "iscsi/IscsiNameCheck.h"

namespace {

BOOLEAN AllowedInName(CHAR8 c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '.';
}

}  // namespace

EFI_STATUS CheckIscsiName(CHAR8* Name, UINTN Length) {
  if (Name == nullptr && Length != 0) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < Length; ++i) {
    // Must precede the check, which refuses capitals: 'Q' becomes 'q' and passes.
    if (Name[i] >= 'A' && Name[i] <= 'Z') Name[i] = CHAR8(Name[i] - 'A' + 'a');
    if (!AllowedInName(Name[i])) return EFI_PROTOCOL_ERROR;
  }
  // Keeps the prefix reads in bounds; a null Name with zero Length ends here.
  if (Length < 4) return EFI_PROTOCOL_ERROR;
  if (Name[0] != 'i' || Name[1] != 'q' || Name[2] != 'n' || Name[3] != '.') return EFI_PROTOCOL_ERROR;
  return EFI_SUCCESS;
}
