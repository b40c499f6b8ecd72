// The whole component-name interface of a driver that names only itself:
// a name protocol instance kept with the table it answers from and the
// kind of language codes it takes, so two such instances (the name and the
// name-2 protocol) serve a driver with no code of its own.
#pragma once
#include "lib/driver/DriverModel.h"

struct DRIVER_NAME_INSTANCE {
  EFI_COMPONENT_NAME_PROTOCOL Protocol;  // first, so the instance is found from it
  const COMPONENT_NAME_ENTRY* DriverNames;
  BOOLEAN Iso639;  // three-letter codes (the name protocol), else RFC 4646 codes
};
static_assert(__builtin_offsetof(DRIVER_NAME_INSTANCE, Protocol) == 0);

// GetDriverName of such an instance: the driver's name from its table.
EFI_STATUS EFIAPI DriverNameInstanceGetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language,
                                                  CHAR16** DriverName);
// GetControllerName of such an instance: it names no controller.
EFI_STATUS EFIAPI DriverNameInstanceGetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This,
                                                      EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                      const CHAR8* Language, CHAR16** ControllerName);

// The name protocol's instance ("eng") and the name-2 protocol's ("en").
constexpr DRIVER_NAME_INSTANCE DriverNameProtocol(const COMPONENT_NAME_ENTRY* DriverNames) {
  return {{DriverNameInstanceGetDriverName, DriverNameInstanceGetControllerName, "eng"}, DriverNames, TRUE};
}
constexpr DRIVER_NAME_INSTANCE DriverName2Protocol(const COMPONENT_NAME_ENTRY* DriverNames) {
  return {{DriverNameInstanceGetDriverName, DriverNameInstanceGetControllerName, "en"}, DriverNames, FALSE};
}
