// Component names of VlanConfigUi. The image's switches keep both name protocols
// uninstalled; the records stay so a build that switches them on gets a
// working driver name.
#include "vlanconfig/VlanConfigDriver.h"

namespace {

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** DriverName) {
  return LookupComponentName(Language, This->SupportedLanguages, VlanConfigDriverNameTable, DriverName,
                             /* Iso639= */ This == &VlanConfigComponentName);
}

// The driver names no controllers.
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, const CHAR8* Language, CHAR16** ControllerName) {
  (void)This;
  (void)ControllerHandle;
  (void)ChildHandle;
  (void)Language;
  (void)ControllerName;
  return EFI_UNSUPPORTED;
}

}  // namespace

constinit const COMPONENT_NAME_ENTRY VlanConfigDriverNameTable[] = {
    {"eng;en", u"VLAN Configuration Driver"},
    {nullptr, nullptr},
};

constinit EFI_COMPONENT_NAME_PROTOCOL VlanConfigComponentName = {GetDriverName, GetControllerName, "eng"};
constinit EFI_COMPONENT_NAME2_PROTOCOL VlanConfigComponentName2 = {GetDriverName, GetControllerName, "en"};
