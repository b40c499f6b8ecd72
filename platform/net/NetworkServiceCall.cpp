/*
 * Ends the test through PlatformFault when a network service is entered or completes a token at a
 * point where firmware could not bear it. Timing and event checks ask the platform's event system;
 * dead interfaces are known from a process-wide table that PoisonInterface fills and from which
 * nothing is erased.
 */
#include "platform/net/NetworkServiceCall.h"

#include <unordered_map>

#include "platform/Platform.h"
#include "platform/core/CallCounts.h"
#include "platform/core/Events.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

// Interfaces of destroyed children and what they were. Their memory is
// never freed (see PoisonInterface), so an address here is never reused by
// a live interface.
std::unordered_map<const void*, const char*>& Poisoned() {
  static std::unordered_map<const void*, const char*> map;
  return map;
}

}  // namespace

void EnterNetworkService(const char* member) {
  // Without a platform there is no event system to ask, so the call is neither counted nor
  // checked.
  if (!Platform::Exists()) return;
  CountCall(member);
  const EventSystem& events = Platform::Current().events();
  if (events.InExitNotifications())
    PlatformFault("%s called in an exit-boot-services notification: a network service allocates and frees memory, "
                  "and no memory may be allocated or freed there",
                  member);
  if (events.BootServicesEnded())
    PlatformFault("%s called after ExitBootServices: the network services are gone with the boot services", member);
}

EFI_STATUS NotALiveInterface(const void* self, const char* member) {
  // Looks up the address only and never reads through `self`, so a null or foreign pointer simply
  // misses and gets the status below.
  auto it = Poisoned().find(self);
  if (it != Poisoned().end())
    PlatformFault("%s called through %p, the interface of %s that was destroyed: its memory is gone", member, self,
                  it->second);
  return EFI_INVALID_PARAMETER;
}

void PoisonInterface(const void* self, const char* child) { Poisoned()[self] = child; }

bool IsPoisonedInterface(const void* self) { return Poisoned().count(self) != 0; }

void RequireLiveEvent(EFI_EVENT event, const char* what) {
  if (!Platform::Exists() || Platform::Current().events().IsLiveEvent(event)) return;
  PlatformFault("%s completes with its event %p already closed: the completion would signal freed memory", what,
                event);
}

}  // namespace hosted
