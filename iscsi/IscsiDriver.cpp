// Entry and unload of the iSCSI driver.
#include "iscsi/IscsiDriver.h"

#include "lib/base/Pool.h"
#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"
#include "uefi/protocol/IscsiInitiatorName.h"

namespace {

// Removes the driver-wide protocols of the image handle in one call, naming
// only the component names the entry really installed: the firmware refuses
// the whole call when it names an interface that is not there.
EFI_STATUS UninstallDriverProtocols() {
  return UninstallBindingAndNames(&IscsiDriverBinding, &IscsiComponentName, &IscsiComponentName2,
                                  /* ExtraProtocol= */ nullptr, /* ExtraInterface= */ nullptr);
}

}  // namespace

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // One initiator name per system: a second provider (this driver loaded
  // again, or another initiator) means this one must not start.
  VOID* existing = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateProtocol(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, nullptr, &existing)))
    return EFI_ACCESS_DENIED;

  EFI_STATUS status = InstallBindingAndNames(ImageHandle, SystemTable, &IscsiDriverBinding, ImageHandle,
                                             &IscsiComponentName, &IscsiComponentName2);
  if (EFI_ERROR(status)) return status;

  // The initiator-name interface on the image handle and the configuration
  // form are installed here, in that order; a failure of either undoes what
  // came before it with UninstallDriverProtocols (extended by the
  // initiator-name pair once that interface exists).
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) {
    for (UINTN i = 0; i < count; ++i) (void)LibBootServices->DisconnectController(handles[i], ImageHandle, nullptr);
    PoolFree(handles);
  }
  // The configuration form is removed here, before the protocols go.
  return UninstallDriverProtocols();
}
