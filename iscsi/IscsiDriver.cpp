// Entry and unload of the iSCSI driver.
#include "iscsi/IscsiDriver.h"

#include "iscsi/IscsiInitiatorName.h"
#include "iscsi/IscsiPortContext.h"
#include "lib/base/Pool.h"
#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"

namespace {

// Removes the driver-wide protocols of the image handle in one call, naming
// only the component names the entry really installed: the firmware refuses
// the whole call when it names an interface that is not there. Without the
// initiator name for an entry that failed to install it.
EFI_STATUS UninstallDriverProtocols(BOOLEAN WithInitiatorName) {
  return UninstallBindingAndNames(&IscsiDriverBinding, &IscsiComponentName, &IscsiComponentName2,
                                  WithInitiatorName ? &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID : nullptr,
                                  WithInitiatorName ? &IscsiInitiatorName : nullptr);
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

  status = LibBootServices->InstallProtocolInterface(&ImageHandle, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, &IscsiInitiatorName);
  if (EFI_ERROR(status)) {
    (void)UninstallDriverProtocols(/* WithInitiatorName= */ FALSE);
    return status;
  }

  status = InstallConfigForm();
  if (EFI_ERROR(status)) (void)UninstallDriverProtocols(/* WithInitiatorName= */ TRUE);
  return status;
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) {
    for (UINTN i = 0; i < count; ++i) (void)LibBootServices->DisconnectController(handles[i], ImageHandle, nullptr);
    PoolFree(handles);
  }
  // A port that could not be stopped still has interfaces whose code is
  // this image's: the image must stay.
  if (!EFI_ERROR(LibBootServices->LocateHandleBuffer(ByProtocol, &ISCSI_PORT_TAG_PROTOCOL_GUID, nullptr, &count,
                                                     &handles))) {
    PoolFree(handles);
    return EFI_ACCESS_DENIED;
  }
  RemoveConfigForm(IscsiDriverBinding.DriverBindingHandle);
  return UninstallDriverProtocols(/* WithInitiatorName= */ TRUE);
}
