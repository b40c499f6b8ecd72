#include "platform/core/ImageFaultReport.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "platform/core/Images.h"

namespace hosted {
namespace {

const void* FaultingInstruction(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

// Not async-signal-safe in full (the description is built on the heap): the
// process is ending, and a fault inside a driver image is not one inside the
// C library's allocator.
void OnFault(int signal, siginfo_t* info, void* context) {
  const void* pc = FaultingInstruction(context);
  std::string where;
  if (Platform::Exists()) where = Platform::Current().images().DescribeAddress(pc);
  char text[512];
  int n = std::snprintf(text, sizeof text, "fwhost: %s in %s, address %p\n", strsignal(signal),
                        where.empty() ? "no driver image" : where.c_str(), info->si_addr);
  if (n > 0) (void)!write(STDERR_FILENO, text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
  // Returning runs the faulting instruction again, now with the default
  // action: the process ends by the signal.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  if (info->si_code <= 0) raise(signal);  // sent, not a fault: nothing runs again
}

}  // namespace

void ReportFaultsInImages() {
  static char stack[64 * 1024];
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = sizeof stack;
  (void)sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &action, nullptr);
}

}  // namespace hosted
