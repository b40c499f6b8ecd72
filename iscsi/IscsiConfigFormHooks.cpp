// Stand-ins for the configuration form until it exists: the driver calls
// them where the form is installed, removed and given a port's entry, and
// they succeed without doing anything.
#include "iscsi/IscsiDriver.h"

EFI_STATUS InstallConfigForm() { return EFI_SUCCESS; }

VOID RemoveConfigForm(EFI_HANDLE DriverBindingHandle) { (void)DriverBindingHandle; }

EFI_STATUS UpdatePortFormList(EFI_HANDLE DriverBindingHandle, EFI_HANDLE NicHandle, BOOLEAN Add) {
  (void)DriverBindingHandle;
  (void)NicHandle;
  (void)Add;
  return EFI_SUCCESS;
}
