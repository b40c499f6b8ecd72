// The rules a debug firmware asserts on every call of a boot or runtime
// service, and the host's stand-in for a timer interrupt.
//
// Each service of the tables opens a ServiceCall first. It stops the test at
// once, with a message on stderr naming the service and the TPL, when
//   - the service is called above its TPL ceiling (the UEFI table of TPL
//     restrictions: memory and protocol handler services at TPL_NOTIFY or
//     below, driver-model services, variable and time services at
//     TPL_CALLBACK or below, image loading and ExitBootServices only at
//     TPL_APPLICATION, ...), or
//   - a boot service is called after ExitBootServices succeeded.
// A boot service then lets the timers that have fallen due fire, and their
// notifications run as the current TPL allows: on firmware a timer interrupt
// may come between any two statements of a driver, and the entry to a
// service is the closest the host gets to that. It does not while timers are
// stopped (during the exit-boot-services notifications). Every entry, of a
// runtime service too, counts toward a timer a test made due at a given
// call (EventSystem::MakeTimerDueAtCall).
//
// Every entry is counted by name as a call the caller made (CallCounts.h).
//
// Host code that cleans up after ExitBootServices (a test's teardown) uses
// the subsystems' own methods, which do not pass through here.
#pragma once
#include "uefi/SystemTable.h"

namespace hosted {

// Stops the test: the message on stderr, then abort, as a firmware assertion.
[[noreturn]] void PlatformFault(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "TPL_CALLBACK (8)", or the number for a level without a name.
const char* TplName(EFI_TPL tpl, char (&text)[32]);

class ServiceCall {
 public:
  enum class Kind { Boot, Runtime };
  ServiceCall(const char* name, EFI_TPL ceiling, Kind kind = Kind::Boot);
  ~ServiceCall();
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  // The innermost service being called, for messages of the subsystems it
  // reaches ("FreePool", say, when the pool refuses a free); null when host
  // code calls a subsystem directly.
  static const char* Current();

 private:
  const char* outer_;
};

}  // namespace hosted
