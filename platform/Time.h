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

// Nanoseconds since 1970-01-01 00:00:00 of a calendar time (its TimeZone and
// Daylight fields are not applied); false when a field is out of range.
bool TimeToEpochNs(const EFI_TIME& time, std::int64_t* ns);
EFI_TIME EpochNsToTime(std::int64_t ns);

void InstallTimeServices(EFI_RUNTIME_SERVICES& rt);

}  // namespace hosted
