// Driver-model helpers the three drivers share: installing a driver binding
// with its name protocols, name lookup by language, language choice, and
// the unload that removes every binding of an image.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/ComponentName.h"
#include "uefi/protocol/DriverBinding.h"

// One row of a driver's name table. A table ends with a row whose Languages
// is null; table and strings are the driver's static data, and lookups hand
// out pointers into them.
struct COMPONENT_NAME_ENTRY {
  const CHAR8* Languages;  // ";"-separated codes, e.g. "eng;en"
  const CHAR16* Name;
};

// Sets the binding's ImageHandle and DriverBindingHandle, then installs the
// binding and those name protocols that are given and not switched off by
// the image's constants, in one call on DriverBindingHandle (null there
// makes a new handle, written back into the binding).
EFI_STATUS InstallBindingAndNames(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                                  EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_HANDLE DriverBindingHandle,
                                  EFI_COMPONENT_NAME_PROTOCOL* ComponentName,
                                  EFI_COMPONENT_NAME2_PROTOCOL* ComponentName2);

// Whether InstallBindingAndNames installs each name protocol, under the
// running image's constants: the record of what it installed.
BOOLEAN ComponentNameInstalled(const EFI_COMPONENT_NAME_PROTOCOL* ComponentName);
BOOLEAN ComponentName2Installed(const EFI_COMPONENT_NAME2_PROTOCOL* ComponentName2);

// Undoes InstallBindingAndNames together with one more interface of the
// same handle (ExtraProtocol may be null): one uninstall call naming exactly
// what is installed, so it either removes all of it or nothing.
EFI_STATUS UninstallBindingAndNames(EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_COMPONENT_NAME_PROTOCOL* ComponentName,
                                    EFI_COMPONENT_NAME2_PROTOCOL* ComponentName2, const EFI_GUID* ExtraProtocol,
                                    VOID* ExtraInterface);

// Iso639 is TRUE for the name-protocol instance (three-letter codes), FALSE
// for the name-2 instance (RFC 4646 codes).
EFI_STATUS LookupComponentName(const CHAR8* Language, const CHAR8* SupportedLanguages,
                               const COMPONENT_NAME_ENTRY* Table, CHAR16** Name, BOOLEAN Iso639);

// The first requested language (a null-ended list of ASCII strings; empty
// ones are skipped) that the supported list offers, as a new pool string the
// caller frees; null when none matches or memory runs out. Iso639 is a
// UINTN because the last named parameter of a variadic function must not be
// a type that argument promotion widens.
CHAR8* SelectBestLanguage(const CHAR8* SupportedLanguages, UINTN Iso639, ...);

// A ready-made DriverUnload: disconnects and uninstalls every binding of the
// image, with its name protocols.
EFI_STATUS EFIAPI UnloadAllBindingsOfImage(EFI_HANDLE ImageHandle);
