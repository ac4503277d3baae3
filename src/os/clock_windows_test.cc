#include "os/clock_windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os/clock.h"

namespace quillrelay::os {
namespace {

SYSTEMTIME Utc(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  return st;
}

// A yearly rule in the registry's "day-in-month" form: wYear 0, wDay the
// occurrence (1..5, 5 = last) of weekday wDayOfWeek in wMonth.
SYSTEMTIME Rule(int month, int occurrence, int weekday, int hour) {
  SYSTEMTIME st{};
  st.wMonth = static_cast<WORD>(month);
  st.wDayOfWeek = static_cast<WORD>(weekday);
  st.wDay = static_cast<WORD>(occurrence);
  st.wHour = static_cast<WORD>(hour);
  return st;
}

// A zone `bias` minutes west of UTC, without daylight saving.
TIME_ZONE_INFORMATION FixedZone(long bias) {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = bias;
  return zone;
}

// New York's rules since 2007: daylight time from the second Sunday of
// March, 02:00, to the first Sunday of November, 02:00.
TIME_ZONE_INFORMATION UsEastern() {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = 300;
  zone.StandardDate = Rule(11, 1, 0, 2);
  zone.StandardBias = 0;
  zone.DaylightDate = Rule(3, 2, 0, 2);
  zone.DaylightBias = -60;
  return zone;
}

// Sydney's rules: daylight time from the first Sunday of October, 02:00,
// to the first Sunday of April, 03:00, so it spans the turn of the year.
TIME_ZONE_INFORMATION Sydney() {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = -600;
  zone.StandardDate = Rule(4, 1, 0, 3);
  zone.StandardBias = 0;
  zone.DaylightDate = Rule(10, 1, 0, 2);
  zone.DaylightBias = -60;
  return zone;
}

TEST(LocalTimeAtTest, Table) {
  struct Case {
    const char* name;
    TIME_ZONE_INFORMATION zone;
    SYSTEMTIME utc;
    // year, month, day, hour, minute, second, weekday (0 = Sunday),
    // minutes east of UTC
    LocalTime want;
  };
  const Case cases[] = {
      {"UTC, leap day",
       FixedZone(0),
       Utc(2024, 2, 29, 12, 34, 56),
       {2024, 2, 29, 12, 34, 56, 4, 0}},
      {"+05:30, same day",
       FixedZone(-330),
       Utc(2024, 6, 1, 6, 0, 0),
       {2024, 6, 1, 11, 30, 0, 6, 330}},
      {"+05:30, past midnight into a new year",
       FixedZone(-330),
       Utc(2024, 12, 31, 18, 45, 30),
       {2025, 1, 1, 0, 15, 30, 3, 330}},
      {"-03:00, back into the old year",
       FixedZone(180),
       Utc(2024, 1, 1, 1, 0, 0),
       {2023, 12, 31, 22, 0, 0, 0, -180}},
      {"US Eastern, winter",
       UsEastern(),
       Utc(2024, 1, 15, 17, 0, 0),
       {2024, 1, 15, 12, 0, 0, 1, -300}},
      {"US Eastern, summer",
       UsEastern(),
       Utc(2024, 7, 4, 16, 0, 0),
       {2024, 7, 4, 12, 0, 0, 4, -240}},
      // 2024-03-10 02:00 EST is 07:00 UTC; the wall clock jumps to 03:00.
      {"US Eastern, one second before the spring change",
       UsEastern(),
       Utc(2024, 3, 10, 6, 59, 59),
       {2024, 3, 10, 1, 59, 59, 0, -300}},
      {"US Eastern, one second after the spring change",
       UsEastern(),
       Utc(2024, 3, 10, 7, 0, 1),
       {2024, 3, 10, 3, 0, 1, 0, -240}},
      // 2024-11-03 02:00 EDT is 06:00 UTC; the wall clock goes back to 01:00.
      {"US Eastern, one second before the autumn change",
       UsEastern(),
       Utc(2024, 11, 3, 5, 59, 59),
       {2024, 11, 3, 1, 59, 59, 0, -240}},
      {"US Eastern, one second after the autumn change",
       UsEastern(),
       Utc(2024, 11, 3, 6, 0, 1),
       {2024, 11, 3, 1, 0, 1, 0, -300}},
      {"Sydney, daylight time across the new year",
       Sydney(),
       Utc(2023, 12, 31, 13, 30, 0),
       {2024, 1, 1, 0, 30, 0, 1, 660}},
      {"Sydney, southern winter",
       Sydney(),
       Utc(2024, 7, 15, 0, 0, 0),
       {2024, 7, 15, 10, 0, 0, 1, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTime got;
    ASSERT_TRUE(LocalTimeAt(c.utc, c.zone, &got));
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(got.weekday, c.want.weekday);
    EXPECT_EQ(got.utc_offset_minutes, c.want.utc_offset_minutes);
  }
}

TEST(LocalTimeAtTest, RefusesAnImpossibleInstant) {
  // Wine takes 29 February of a common year, which Windows refuses; the
  // cases here are ones both refuse.
  const SYSTEMTIME cases[] = {
      Utc(2024, 13, 1, 0, 0, 0), Utc(2024, 0, 1, 0, 0, 0),  Utc(2024, 1, 32, 0, 0, 0),
      Utc(2024, 4, 31, 0, 0, 0), Utc(2024, 1, 1, 24, 0, 0), Utc(2024, 1, 1, 0, 60, 0),
  };
  for (const SYSTEMTIME& utc : cases) {
    SCOPED_TRACE(testing::Message() << utc.wYear << "-" << utc.wMonth << "-" << utc.wDay << " "
                                    << utc.wHour << ":" << utc.wMinute);
    LocalTime got;
    EXPECT_FALSE(LocalTimeAt(utc, FixedZone(0), &got));
  }
}

// Seconds since 1601 of a wall-clock reading, for comparing two of them.
long long Seconds(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st = Utc(year, month, day, hour, minute, second);
  FILETIME ft{};
  if (!::SystemTimeToFileTime(&st, &ft)) return -1;
  ULARGE_INTEGER ticks;
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  return static_cast<long long>(ticks.QuadPart / 10'000'000ULL);
}

// The machine's own clock and zone: a plausible present, and the offset
// that the zone in force gives, worked out from the zone record by hand.
TEST(NowTest, AgreesWithTheSystemZone) {
  // A daylight-saving change between the two readings would make them
  // disagree honestly; a second try then falls on one side of it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(testing::Message() << "attempt " << attempt);
    const LocalTime now = Now();
    SYSTEMTIME utc{};
    ::GetSystemTime(&utc);
    TIME_ZONE_INFORMATION zone{};
    const DWORD which = ::GetTimeZoneInformation(&zone);
    ASSERT_NE(which, TIME_ZONE_ID_INVALID);
    long bias = zone.Bias;
    if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
    if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;

    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_LE(std::abs(now.utc_offset_minutes), 14 * 60);

    // The wall time minus its offset is the UTC instant, within the time
    // between the two readings.
    const long long local = Seconds(now.year, now.month, now.day, now.hour, now.minute, now.second);
    ASSERT_GE(local, 0);
    const long long instant = local - now.utc_offset_minutes * 60LL;
    const long long system =
        Seconds(utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
    EXPECT_LE(std::llabs(system - instant), 5) << "Now() is off the system clock";

    // Weekday of the local date, from the date itself.
    SYSTEMTIME date = Utc(now.year, now.month, now.day, 12, 0, 0);
    FILETIME ft{};
    SYSTEMTIME back{};
    ASSERT_TRUE(::SystemTimeToFileTime(&date, &ft) && ::FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(now.weekday, back.wDayOfWeek);

    if (now.utc_offset_minutes == -bias) return;
    if (attempt == 1) {
      ADD_FAILURE() << "offset " << now.utc_offset_minutes << " but the zone gives " << -bias;
    }
  }
}

}  // namespace
}  // namespace quillrelay::os
