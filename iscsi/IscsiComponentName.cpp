// Component names of the iSCSI driver. The image's switches keep both name
// protocols uninstalled; the records stay so a build that switches them on
// gets working names.
#include "iscsi/IscsiDriver.h"
#include "iscsi/IscsiPortContext.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/NicHandles.h"
#include "uefi/protocol/Tcp4.h"

namespace {

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** DriverName) {
  return LookupComponentName(Language, This->SupportedLanguages, IscsiDriverNameTable, DriverName,
                             /* Iso639= */ This == &IscsiComponentName);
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

// The controller is one of the port's TCP4 children that this driver
// holds; the child handle is not looked at.
EFI_STATUS EFIAPI IscsiGetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                         EFI_HANDLE ChildHandle, const CHAR8* Language, CHAR16** ControllerName) {
  (void)ChildHandle;
  EFI_HANDLE nic = FindNicController(ControllerHandle, &EFI_TCP4_PROTOCOL_GUID);
  if (nic == nullptr) return EFI_UNSUPPORTED;
  VOID* tag = nullptr;
  EFI_STATUS status = LibBootServices->OpenProtocol(nic, &ISCSI_PORT_TAG_PROTOCOL_GUID, &tag,
                                                    IscsiDriverBinding.DriverBindingHandle, ControllerHandle,
                                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  return LookupComponentName(Language, This->SupportedLanguages, IscsiControllerNameTable, ControllerName,
                             /* Iso639= */ This == &IscsiComponentName);
}

constinit EFI_COMPONENT_NAME_PROTOCOL IscsiComponentName = {GetDriverName, IscsiGetControllerName, "eng"};
constinit EFI_COMPONENT_NAME2_PROTOCOL IscsiComponentName2 = {GetDriverName, IscsiGetControllerName, "en"};
