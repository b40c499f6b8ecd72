/*
 * Converts between calendar fields and a count of seconds and nanoseconds since 1970, and builds
 * the GetTime and SetTime services on it. Both services start from the same source reading:
 * SetTime stores the distance from it to the wanted time in the clock's wall state, and GetTime
 * adds that distance to a fresh reading, so the reported time keeps running. Zone and daylight are
 * stored and handed back without shifting the time.
 */
#include "platform/core/Time.h"

#include <chrono>

#include "platform/core/Clock.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(std::int64_t y, int m) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Counting years from March puts the leap day at the end, so no month start depends on it.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // March is month 0 here: 1 March gives (0 + 2) / 5 + 0 = 0, and 29 February gives (153 * 11 + 2)
  // / 5 + 28 = 365.
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last day of an era, doe 146096, gives
  // (146096 - 100 + 4 - 1) / 365 = 399.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

EpochTime Source(Clock& clock) {
  if (clock.Mode() == ClockMode::Virtual)
    return AddNs(EpochTime{kVirtualStartDate, 0}, static_cast<std::int64_t>(clock.Now()) * 100);
  return AddNs(EpochTime{}, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

bool ValidZoneAndDaylight(const EFI_TIME& t) {
  bool zoneOk = t.TimeZone == EFI_UNSPECIFIED_TIMEZONE || (t.TimeZone >= -1440 && t.TimeZone <= 1440);
  return zoneOk && (t.Daylight & ~0x03) == 0;
}

EFI_STATUS EFIAPI GetTimeService(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  ServiceCall call("GetTime", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  Clock& clock = Platform::Current().clock();
  *time = EpochToTime(Sum(Source(clock), clock.wall().offset));
  // EpochToTime leaves the zone unspecified, so the stored one has to be written after it.
  time->TimeZone = clock.wall().timeZone;
  time->Daylight = clock.wall().daylight;
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;          // counts per second, as a battery-backed clock
    capabilities->Accuracy = 50000000;     // 50 ppm, in units of 1e-6 ppm
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimeService(EFI_TIME* time) {
  ServiceCall call("SetTime", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  EpochTime wanted;
  // All checks come before the clock is touched, so a refused call leaves the reported time, zone
  // and daylight as they were.
  if (time == nullptr || !TimeToEpoch(*time, &wanted) || !ValidZoneAndDaylight(*time)) return EFI_INVALID_PARAMETER;
  Clock& clock = Platform::Current().clock();
  clock.wall().offset = Difference(wanted, Source(clock));
  clock.wall().timeZone = time->TimeZone;
  clock.wall().daylight = time->Daylight;
  return EFI_SUCCESS;
}

}  // namespace

EpochTime AddNs(EpochTime t, std::int64_t ns) {
  t.seconds += ns / kNsPerSecond;
  t.nanoseconds += ns % kNsPerSecond;
  // The remainder takes the sign of ns, so a negative sum borrows a second: {5, 0} plus -1 ns
  // becomes {4, 999999999}. One correction is enough as long as t arrives with nanoseconds in
  // 0..999999999.
  if (t.nanoseconds < 0) {
    t.nanoseconds += kNsPerSecond;
    --t.seconds;
  } else if (t.nanoseconds >= kNsPerSecond) {
    t.nanoseconds -= kNsPerSecond;
    ++t.seconds;
  }
  return t;
}

EpochTime Difference(EpochTime a, EpochTime b) { return AddNs(EpochTime{a.seconds - b.seconds, 0}, a.nanoseconds - b.nanoseconds); }
EpochTime Sum(EpochTime a, EpochTime b) { return AddNs(EpochTime{a.seconds + b.seconds, 0}, a.nanoseconds + b.nanoseconds); }

bool TimeToEpoch(const EFI_TIME& t, EpochTime* out) {
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  // The month has to be in range by now, since DaysInMonth uses it as an array index.
  if (t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond >= kNsPerSecond) return false;
  std::int64_t days = DaysFromCivil(t.Year, t.Month, t.Day);
  out->seconds = days * kSecondsPerDay + t.Hour * 3600 + t.Minute * 60 + t.Second;
  out->nanoseconds = t.Nanosecond;
  return true;
}

EFI_TIME EpochToTime(EpochTime e) {
  // Rounds down, not towards zero, to keep inDay in 0..86399: second -1 gives day -1 and inDay
  // 86399, which is 23:59:59.
  std::int64_t days = e.seconds >= 0 ? e.seconds / kSecondsPerDay : -((-e.seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  std::int64_t inDay = e.seconds - days * kSecondsPerDay;
  std::int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(y);
  t.Month = static_cast<UINT8>(m);
  t.Day = static_cast<UINT8>(d);
  t.Hour = static_cast<UINT8>(inDay / 3600);
  t.Minute = static_cast<UINT8>(inDay / 60 % 60);
  t.Second = static_cast<UINT8>(inDay % 60);
  t.Nanosecond = static_cast<UINT32>(e.nanoseconds);
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

void InstallTimeServices(EFI_RUNTIME_SERVICES& rt) {
  rt.GetTime = GetTimeService;
  rt.SetTime = SetTimeService;
}

}  // namespace hosted
