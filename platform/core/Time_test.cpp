/*
 * Checks the time services through the runtime table and the epoch conversions directly. The
 * service tests move the fixture's virtual clock by hand, so they can expect exact dates and
 * fractions of a second; the conversion test needs no platform.
 */
#include "platform/core/Clock.h"
#include "platform/core/Time.h"
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;

using TimeTest = PlatformTest;

TEST_F(TimeTest, VirtualTimeIsAFixedDatePlusElapsedVirtualTime) {
  EFI_TIME t{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt()->GetTime(&t, &caps), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2024);
  EXPECT_EQ(t.Month, 1);
  EXPECT_EQ(t.Day, 1);
  EXPECT_EQ(t.Hour, 0);
  EXPECT_EQ(t.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
  EXPECT_EQ(caps.Resolution, 1u);
  // 59 days, 1 hour, 2 minutes, 3.5 seconds later: leap-year February 29th.
  platform().clock().Advance((((59ull * 24 + 1) * 60 + 2) * 60 + 3) * hosted::kTicksPerSecond + 5000000);
  ASSERT_EQ(rt()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Month, 2);
  EXPECT_EQ(t.Day, 29);
  EXPECT_EQ(t.Hour, 1);
  EXPECT_EQ(t.Minute, 2);
  EXPECT_EQ(t.Second, 3);
  // The extra 5000000 ticks of 100 ns are the half second.
  EXPECT_EQ(t.Nanosecond, 500000000u);
  EXPECT_EQ(rt()->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TimeTest, SetTimeMovesTheReportedClockAndChecksItsFields) {
  EFI_TIME set{};
  set.Year = 2031;
  set.Month = 12;
  set.Day = 31;
  set.Hour = 23;
  set.Minute = 59;
  set.Second = 59;
  set.TimeZone = 60;
  ASSERT_EQ(rt()->SetTime(&set), EFI_SUCCESS);
  // One second past 23:59:59 on 31 December has to carry through every field up to the year.
  platform().clock().Advance(hosted::kTicksPerSecond);
  EFI_TIME t{};
  ASSERT_EQ(rt()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2032);
  EXPECT_EQ(t.Month, 1);
  EXPECT_EQ(t.Day, 1);
  EXPECT_EQ(t.Second, 0);
  EXPECT_EQ(t.TimeZone, 60);

  // Each row changes a time that SetTime has just accepted, so a refusal can only come from that
  // change.
  struct Row {
    const char* name;
    void (*mutate)(EFI_TIME&);
  } rows[] = {
      {"month 13", [](EFI_TIME& x) { x.Month = 13; }},
      {"February 30th", [](EFI_TIME& x) { x.Month = 2, x.Day = 30; }},
      {"February 29th of a common year", [](EFI_TIME& x) { x.Year = 2023, x.Month = 2, x.Day = 29; }},
      {"hour 24", [](EFI_TIME& x) { x.Hour = 24; }},
      {"a whole second of nanoseconds", [](EFI_TIME& x) { x.Nanosecond = 1000000000; }},
      {"zone beyond a day", [](EFI_TIME& x) { x.TimeZone = 1441; }},
      {"unknown daylight bit", [](EFI_TIME& x) { x.Daylight = 4; }},
      {"year before 1900", [](EFI_TIME& x) { x.Year = 1899; }},
      {"year after 9999", [](EFI_TIME& x) { x.Year = 10000; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's change out of the next.
    EFI_TIME bad = set;
    row.mutate(bad);
    EXPECT_EQ(rt()->SetTime(&bad), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(rt()->SetTime(nullptr), EFI_INVALID_PARAMETER);

  set.Year = 9999;  // far from the clock's source, yet exact
  ASSERT_EQ(rt()->SetTime(&set), EFI_SUCCESS);
  ASSERT_EQ(rt()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 9999);
  EXPECT_EQ(t.Second, 59);
}

TEST(TimeConversion, RoundTripsAcrossCenturyAndLeapBoundaries) {
  // 2000 is a leap year by the rule of 400, while 2100 is not, so its 28 February is the last day
  // of the month.
  for (std::int64_t seconds : {0LL, 951782400LL /* 2000-02-29 */, 4107542399LL /* 2100-02-28 23:59:59 */,
                               253402300799LL /* 9999-12-31 23:59:59 */}) {
    SCOPED_TRACE(seconds);
    // With the largest nanosecond value, a stray carry into the seconds would show.
    EFI_TIME t = hosted::EpochToTime({seconds, 999999999});
    hosted::EpochTime back;
    ASSERT_TRUE(hosted::TimeToEpoch(t, &back));
    EXPECT_EQ(back.seconds, seconds);
    EXPECT_EQ(back.nanoseconds, 999999999);
  }
  // A round trip would also pass if both directions shared one mistake, so this result is compared
  // with known calendar fields.
  EFI_TIME leap = hosted::EpochToTime({951782400LL, 0});
  EXPECT_EQ(leap.Year, 2000);
  EXPECT_EQ(leap.Month, 2);
  EXPECT_EQ(leap.Day, 29);
}

}  // namespace
