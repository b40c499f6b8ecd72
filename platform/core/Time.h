// GetTime and SetTime over the platform clock.
//
// Virtual mode reports kVirtualStartDate plus the virtual time elapsed, so a
// test sees the same dates on every run; real mode reports the host's UTC.
// SetTime moves the reported wall clock (not the host's) by the difference.
#pragma once
#include <cstdint>

#include "uefi/SystemTable.h"

namespace hosted {

// 2024-01-01 00:00:00 in seconds since 1970-01-01 00:00:00.
inline constexpr std::int64_t kVirtualStartDate = 1704067200;

// A point in time as seconds since 1970-01-01 00:00:00 and nanoseconds
// (0..999999999) within that second; years 1900..9999 do not fit in one
// 64-bit count of nanoseconds.
struct EpochTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};
EpochTime AddNs(EpochTime t, std::int64_t ns);
EpochTime Difference(EpochTime a, EpochTime b);  // a - b
EpochTime Sum(EpochTime a, EpochTime b);

// A calendar time (its TimeZone and Daylight fields are not applied); false
// when a field is out of range.
bool TimeToEpoch(const EFI_TIME& time, EpochTime* out);
EFI_TIME EpochToTime(EpochTime t);

void InstallTimeServices(EFI_RUNTIME_SERVICES& rt);

}  // namespace hosted
