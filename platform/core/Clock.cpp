#include "platform/core/Clock.h"

#include <time.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/core/Events.h"
#include "platform/core/Misc.h"
#include "platform/core/ServiceCall.h"
#include "platform/core/Time.h"

namespace hosted {
namespace {

EFI_STATUS EFIAPI StallService(UINTN microseconds) {
  ServiceCall call("Stall", TPL_HIGH_LEVEL);
  return Platform::Current().clock().Stall(microseconds);
}

EFI_STATUS EFIAPI GetNextMonotonicCountService(UINT64* count) {
  ServiceCall call("GetNextMonotonicCount", TPL_HIGH_LEVEL);
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = Platform::Current().clock().NextMonotonicCount();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCountService(UINT32* high) {
  ServiceCall call("GetNextHighMonotonicCount", TPL_HIGH_LEVEL, ServiceCall::Kind::Runtime);
  if (high == nullptr) return EFI_INVALID_PARAMETER;
  *high = Platform::Current().clock().NextHighMonotonicCount();
  return EFI_SUCCESS;
}

// The longest single real wait of a real-mode stall, so that timers and
// sources are looked at regularly during a long stall.
constexpr int kRealStallSliceMs = 10;

// The kernel's coarse monotonic clock is the monotonic clock as it stood at
// the last timer tick: never ahead of it, and behind by one tick period (a
// few milliseconds), or by up to a second on a CPU whose tick is stopped
// while it runs one task (nohz_full keeps one tick a second). A deadline
// further ahead of it than this margin has certainly not come, and reading
// it costs a fraction of a full reading of the clock.
constexpr UINT64 kCoarseMargin = 2 * kTicksPerSecond;

// Nanoseconds of one of the host's monotonic clocks, which count from the
// same origin.
bool MonotonicNs(clockid_t id, INT64& ns) {
  timespec t{};
  if (clock_gettime(id, &t) != 0) return false;
  ns = static_cast<INT64>(t.tv_sec) * 1000000000 + t.tv_nsec;
  return true;
}

// CLOCK_MONOTONIC does not fail on Linux.
INT64 MonotonicNs() {
  INT64 ns = 0;
  (void)MonotonicNs(CLOCK_MONOTONIC, ns);
  return ns;
}

}  // namespace

Clock::Clock(Platform& platform)
    : platform_(platform), mode_(platform.options().clock), realStartNs_(MonotonicNs()) {
  // Not zero: firmware's count carries a boot epoch in its upper half.
  monotonic_ = UINT64(1) << 32;
}

void Clock::Install(EFI_BOOT_SERVICES& bs, EFI_RUNTIME_SERVICES& rt) {
  bs.Stall = StallService;
  bs.GetNextMonotonicCount = GetNextMonotonicCountService;
  rt.GetNextHighMonotonicCount = GetNextHighMonotonicCountService;
  InstallMemoryServices(bs);
  InstallTimeServices(rt);
}

UINT64 Clock::Now() const {
  if (mode_ == ClockMode::Virtual) return virtualNow_;
  return static_cast<UINT64>((MonotonicNs() - realStartNs_) / 100) + skew_;
}

bool Clock::CertainlyBefore(UINT64 ticks) const {
  if (mode_ == ClockMode::Virtual) return virtualNow_ < ticks;
  if (ticks <= kCoarseMargin) return false;
  // A coarse reading still behind the platform's start counts from the
  // start.
  INT64 coarse = 0;
  if (!MonotonicNs(CLOCK_MONOTONIC_COARSE, coarse)) return false;
  INT64 ns = coarse - realStartNs_;
  UINT64 elapsed = ns < 0 ? 0 : static_cast<UINT64>(ns) / 100;
  if (elapsed > ~UINT64(0) - skew_) return false;  // Now() itself would wrap
  return elapsed + skew_ < ticks - kCoarseMargin;
}

void Clock::Advance(UINT64 ticks) {
  if (mode_ == ClockMode::Real) {
    skew_ += ticks;
    platform_.events().ProcessTimers();
    return;
  }
  AdvanceTo(virtualNow_ + ticks);
}

void Clock::AdvanceTo(UINT64 target) {
  if (mode_ == ClockMode::Real) {
    UINT64 now = Now();
    if (target > now) Advance(target - now);
    return;
  }
  EventSystem& events = platform_.events();
  // Stop at each deadline on the way, so that notifications see the time at
  // which their timer fell due. A notification may itself move the clock
  // (Stall); time never goes back.
  for (;;) {
    std::optional<UINT64> next = events.NextTimerDeadlineAfter(virtualNow_);
    if (!next || *next > target) break;
    virtualNow_ = std::max(virtualNow_, *next);
    events.ProcessTimers();
  }
  virtualNow_ = std::max(virtualNow_, target);
  events.ProcessTimers();
}

void Clock::Elapse(UINT64 ticks) {
  UINT64& now = mode_ == ClockMode::Virtual ? virtualNow_ : skew_;
  now = ticks > ~UINT64(0) - now ? ~UINT64(0) : now + ticks;
}

EFI_STATUS Clock::Stall(UINTN microseconds) {
  EventSystem& events = platform_.events();
  UINT64 ticks = static_cast<UINT64>(microseconds) * kTicksPerMicrosecond;
  if (microseconds != 0 && ticks / kTicksPerMicrosecond != microseconds) return EFI_INVALID_PARAMETER;
  if (mode_ == ClockMode::Virtual) {
    // Outside activity that is already there is taken in, as real time
    // would let it be, before the virtual time passes.
    (void)events.PollProgressSources(0);
    Advance(ticks);
    return EFI_SUCCESS;
  }
  UINT64 deadline = Now() + ticks;
  for (;;) {
    UINT64 now = Now();
    if (now >= deadline) break;
    int remainingMs = static_cast<int>(std::min<UINT64>((deadline - now + 9999) / kTicksPerMillisecond, kRealStallSliceMs));
    if (events.HasProgressSources()) {
      (void)events.WaitInSources(remainingMs);
    } else {
      auto ns = std::min<UINT64>((deadline - now) * 100, UINT64(kRealStallSliceMs) * 1000000);
      std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
    events.ProcessTimers();
  }
  events.ProcessTimers();
  return EFI_SUCCESS;
}

UINT32 Clock::NextHighMonotonicCount() {
  monotonic_ = ((monotonic_ >> 32) + 1) << 32;
  return static_cast<UINT32>(monotonic_ >> 32);
}

void Clock::SleepRealMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace hosted
