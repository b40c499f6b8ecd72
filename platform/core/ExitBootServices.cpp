// ExitBootServices: the caller must hold the current memory map, named by
// the key of its last GetMemoryMap; any allocation or free since makes the
// key stale and the call is refused (EFI_INVALID_PARAMETER) with nothing
// changed, so the caller can fetch the map again and retry.
//
// With a current key, timers stop for good and the exit-boot-services group
// is notified (the caller is at TPL_APPLICATION, so its notifications, at
// TPL_CALLBACK, run before this returns). They may neither allocate nor free
// memory: the pool stops the test if one does. Then boot services end: the
// variable services observe it (boot-service-only variables disappear), and
// a boot service called after it stops the test.
#include "platform/core/Events.h"
#include "platform/core/Pool.h"

namespace hosted {

EFI_STATUS EventSystem::ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey) {
  if (imageHandle == nullptr || bootServicesEnded_) return EFI_INVALID_PARAMETER;
  if (mapKey != platform_.pool().MapKey()) return EFI_INVALID_PARAMETER;
  timersStopped_ = true;
  exitNotifying_ = true;
  SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  exitNotifying_ = false;
  bootServicesEnded_ = true;
  return EFI_SUCCESS;
}

}  // namespace hosted
