// Component names of Ip4NicConfig. The image's switches keep both name protocols
// uninstalled; the records stay so a build that switches them on gets a
// working driver name.
#include "ip4config/Ip4ConfigDriver.h"

namespace {

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** DriverName) {
  return LookupComponentName(Language, This->SupportedLanguages, Ip4ConfigDriverNameTable, DriverName,
                             /* Iso639= */ This == &Ip4ConfigComponentName);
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

constinit const COMPONENT_NAME_ENTRY Ip4ConfigDriverNameTable[] = {
    {"eng;en", u"IP4 CONFIG Network Service Driver"},
    {nullptr, nullptr},
};

constinit EFI_COMPONENT_NAME_PROTOCOL Ip4ConfigComponentName = {GetDriverName, GetControllerName, "eng"};
constinit EFI_COMPONENT_NAME2_PROTOCOL Ip4ConfigComponentName2 = {GetDriverName, GetControllerName, "en"};
