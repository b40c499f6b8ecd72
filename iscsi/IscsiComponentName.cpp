// Component names of the iSCSI driver. The image's switches keep both name
// protocols uninstalled; the records stay so a build that switches them on
// gets working names.
#include "iscsi/IscsiDriver.h"

namespace {

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** DriverName) {
  return LookupComponentName(Language, This->SupportedLanguages, IscsiDriverNameTable, DriverName,
                             /* Iso639= */ This == &IscsiComponentName);
}

// Controller names need the port's TCP4 child and tag, which arrive with the
// port lifecycle; until then no controller of this driver exists.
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

constinit const COMPONENT_NAME_ENTRY IscsiDriverNameTable[] = {
    {"eng;en", u"iSCSI Driver"},
    {nullptr, nullptr},
};

constinit const COMPONENT_NAME_ENTRY IscsiControllerNameTable[] = {
    {"eng;en", u"iSCSI (IPv4)"},
    {nullptr, nullptr},
};

constinit EFI_COMPONENT_NAME_PROTOCOL IscsiComponentName = {GetDriverName, GetControllerName, "eng"};
constinit EFI_COMPONENT_NAME2_PROTOCOL IscsiComponentName2 = {GetDriverName, GetControllerName, "en"};
