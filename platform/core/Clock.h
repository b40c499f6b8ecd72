// The platform's clock, in units of 100 ns (the unit of SetTimer).
//
// ClockMode::Virtual: time starts at 0 and moves only through Advance (a
// test), Stall, or a jump of the event system when every waiter is idle (see
// platform/Progress.h). Runs are therefore repeatable and a 16-second
// time-out costs no real time.
// ClockMode::Real: time follows the host's monotonic clock from the
// platform's start, for interactive use; Advance adds a skew.
//
// Moving the clock fires the timers that fall due, each at its own deadline
// and in deadline order, so a periodic timer ticks once per period crossed.
#pragma once
#include <chrono>
#include <cstddef>

#include "platform/Platform.h"
#include "platform/core/Time.h"

namespace hosted {

inline constexpr UINT64 kTicksPerMicrosecond = 10;
inline constexpr UINT64 kTicksPerMillisecond = 10000;
inline constexpr UINT64 kTicksPerSecond = 10000000;
// The period of the firmware's timer interrupt. Timers are fired at their
// exact deadlines, but a timer of 0 waits for the next interrupt, as on
// firmware (a periodic one fires at every interrupt): it is never signalled
// by SetTimer itself, nor by a look that comes before time has moved.
inline constexpr UINT64 kTimerTickPeriod = 10 * kTicksPerMillisecond;

class Clock {
 public:
  explicit Clock(Platform& platform);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Stall, GetNextMonotonicCount, CalculateCrc32, CopyMem, SetMem, GetTime,
  // SetTime and GetNextHighMonotonicCount.
  static void Install(EFI_BOOT_SERVICES& bs, EFI_RUNTIME_SERVICES& rt);

  ClockMode Mode() const { return mode_; }
  UINT64 Now() const;
  // True when Now() is certainly below `ticks`, found out more cheaply than
  // by Now() itself; false means "read Now() to know". The real-clock idle
  // step asks it whether any deadline could shorten its wait.
  bool CertainlyBefore(UINT64 ticks) const;

  // Moves time forward by `ticks` (100 ns units) and fires what falls due.
  void Advance(UINT64 ticks);
  // Moves time forward to `ticks` if that lies ahead; never backwards.
  void AdvanceTo(UINT64 ticks);
  // Moves time forward without looking at the timers: the time that passes
  // while a caller runs between two services. What falls due fires at the
  // next look, at the latest on entry to the next boot service (the
  // platform's interrupt), so a test can have a timer fire inside a driver.
  void Elapse(UINT64 ticks);

  // The Stall service: virtual mode advances the clock; real mode spends the
  // time waiting in the progress sources (or sleeping).
  EFI_STATUS Stall(UINTN microseconds);

  UINT64 NextMonotonicCount() { return monotonic_++; }
  UINT32 NextHighMonotonicCount();

  // Real time, for the waits of real mode.
  void SleepRealMs(int ms);

  // What SetTime changed: the wall clock's distance from its source (the
  // fixed start date in virtual mode, the host's UTC in real mode) and the
  // zone and daylight fields it reports.
  struct WallSettings {
    EpochTime offset;
    INT16 timeZone = EFI_UNSPECIFIED_TIMEZONE;
    UINT8 daylight = 0;
  };
  WallSettings& wall() { return wall_; }

 private:
  Platform& platform_;
  ClockMode mode_;
  UINT64 virtualNow_ = 0;
  UINT64 skew_ = 0;  // what Advance added in real mode
  INT64 realStartNs_ = 0;  // the host's monotonic clock at the platform's start
  // The high half counts platform "resets": each new platform starts the
  // count at a higher epoch, as firmware does across boots.
  UINT64 monotonic_ = 0;
  WallSettings wall_;
};

}  // namespace hosted
