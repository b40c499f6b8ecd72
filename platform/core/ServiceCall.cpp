/*
 * Keeps the rules at the entry of a service. A ServiceCall stands on the service's stack for the
 * whole call: its constructor checks phase and TPL, publishes the name and counts the call, and
 * its destructor puts the outer name back, so nested services form a chain through outer_. A
 * broken rule ends in PlatformFault, which does not return.
 */
#include "platform/core/ServiceCall.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/Platform.h"
#include "platform/core/CallCounts.h"
#include "platform/core/Events.h"

namespace hosted {
namespace {

// Boot services are single-threaded: one innermost service at a time.
const char* gCurrent = nullptr;

}  // namespace

void PlatformFault(const char* format, ...) {
  std::fputs("hosted platform: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

const char* TplName(EFI_TPL tpl, char (&text)[32]) {
  const char* name = tpl == TPL_APPLICATION ? "TPL_APPLICATION"
                     : tpl == TPL_CALLBACK  ? "TPL_CALLBACK"
                     : tpl == TPL_NOTIFY    ? "TPL_NOTIFY"
                     : tpl == TPL_HIGH_LEVEL ? "TPL_HIGH_LEVEL"
                                             : "TPL";
  // The longest text is an unnamed level of twenty digits, 26 characters and the null, so 32 bytes
  // hold it.
  std::snprintf(text, sizeof text, "%s (%zu)", name, static_cast<std::size_t>(tpl));
  return text;
}

ServiceCall::ServiceCall(const char* name, EFI_TPL ceiling, Kind kind) : outer_(gCurrent) {
  EventSystem& events = Platform::Current().events();
  if (kind == Kind::Boot && events.BootServicesEnded())
    PlatformFault("%s called after ExitBootServices: boot services are gone", name);
  EFI_TPL tpl = events.CurrentTpl();
  if (tpl > ceiling) {
    char now[32], limit[32];
    PlatformFault("%s called at %s; it may be called %s %s", name, TplName(tpl, now),
                  ceiling == TPL_APPLICATION ? "only at" : "at or below", TplName(ceiling, limit));
  }
  gCurrent = name;
  CountCall(name);
  events.CountServiceCall();
  // Comes last: a notification run from here may call services itself, and their outer_ must then
  // hold this name.
  if (kind == Kind::Boot) events.Interrupt();
}

ServiceCall::~ServiceCall() { gCurrent = outer_; }

const char* ServiceCall::Current() { return gCurrent; }

}  // namespace hosted
