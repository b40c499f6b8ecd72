#include "lib/driver/DriverNameInstance.h"

EFI_STATUS EFIAPI DriverNameInstanceGetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language,
                                                  CHAR16** DriverName) {
  const auto* instance = reinterpret_cast<const DRIVER_NAME_INSTANCE*>(This);
  return LookupComponentName(Language, This->SupportedLanguages, instance->DriverNames, DriverName,
                             instance->Iso639);
}

EFI_STATUS EFIAPI DriverNameInstanceGetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This,
                                                      EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                      const CHAR8* Language, CHAR16** ControllerName) {
  (void)This;
  (void)ControllerHandle;
  (void)ChildHandle;
  (void)Language;
  (void)ControllerName;
  return EFI_UNSUPPORTED;
}
