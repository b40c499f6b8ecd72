// ExitBootServices: the exit-boot-services group is signalled and its
// notifications run, then boot services are marked as ended, which the
// variable services observe (boot-service-only variables disappear).
//
// GetMemoryMap is not provided, so there is no map key to compare: every
// key is accepted. A second call after a successful one is refused, so the
// group's notifications run exactly once.
#include <cstdio>

#include "platform/core/Events.h"

namespace hosted {

EFI_STATUS EventSystem::ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey) {
  (void)mapKey;
  if (imageHandle == nullptr || bootServicesEnded_) return EFI_INVALID_PARAMETER;
  // Callers are at TPL_APPLICATION, so the group's notifications (at
  // TPL_CALLBACK) run before this returns.
  SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  bootServicesEnded_ = true;
  return EFI_SUCCESS;
}

}  // namespace hosted
