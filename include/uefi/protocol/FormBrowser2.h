// EFI_FORM_BROWSER2_PROTOCOL: shows form sets (SendForm) and gives callbacks
// the browser's uncommitted copy of a storage (BrowserCallback).
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

inline constexpr EFI_GUID EFI_FORM_BROWSER2_PROTOCOL_GUID = {
    0xb9d4c360, 0xbcfb, 0x4f9b, {0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58}};

struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32);

struct EFI_FORM_BROWSER2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* Handle,
                                           UINTN HandleCount, const EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR* ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST* ActionRequest);
// RetrieveData TRUE reads the storage named by VariableGuid/VariableName
// into ResultsData as a configuration string (EFI_BUFFER_TOO_SMALL with the
// size needed, in bytes); FALSE writes ResultsData into it.
typedef EFI_STATUS(EFIAPI* EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* ResultsDataSize,
                                                  EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                                  const EFI_GUID* VariableGuid, const CHAR16* VariableName);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
