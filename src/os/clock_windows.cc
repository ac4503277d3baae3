#include "os/clock_windows.h"

namespace quillrelay::os {
namespace {

// 100-nanosecond intervals since 1601, for subtraction.
long long Ticks(const SYSTEMTIME& st, bool* ok) {
  FILETIME ft{};
  *ok = *ok && ::SystemTimeToFileTime(&st, &ft);
  return static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
}

constexpr long long kTicksPerMinute = 60LL * 10'000'000LL;

void Fill(const SYSTEMTIME& st, int offset_minutes, LocalTime* out) {
  out->year = st.wYear;
  out->month = st.wMonth;
  out->day = st.wDay;
  out->hour = st.wHour;
  out->minute = st.wMinute;
  out->second = st.wSecond;
  out->weekday = st.wDayOfWeek;  // 0 = Sunday, as here
  out->utc_offset_minutes = offset_minutes;
}

}  // namespace

bool LocalTimeAt(const SYSTEMTIME& utc, const TIME_ZONE_INFORMATION& zone, LocalTime* out) {
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) return false;
  bool ok = true;
  const long long difference = Ticks(local, &ok) - Ticks(utc, &ok);
  if (!ok) return false;
  // The conversion may leave the weekday unset; the date decides it.
  FILETIME ft{};
  SYSTEMTIME normalised{};
  if (::SystemTimeToFileTime(&local, &ft) && ::FileTimeToSystemTime(&ft, &normalised)) {
    local.wDayOfWeek = normalised.wDayOfWeek;
  }
  Fill(local, static_cast<int>(difference / kTicksPerMinute), out);
  return true;
}

LocalTime Now() {
  // One zone record for both the wall time and its offset: the local time
  // is the system time converted with exactly the rules whose offset goes
  // with it, so a daylight-saving change, or a zone whose rules differ by
  // year, can never pair one instant's time with another's offset.
  SYSTEMTIME utc{};
  ::GetSystemTime(&utc);
  // GetTimeZoneInformation gives the rules of the current year, which are
  // the ones that apply to this instant.
  TIME_ZONE_INFORMATION zone{};
  LocalTime t;
  if (::GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID && LocalTimeAt(utc, zone, &t)) {
    return t;
  }
  // No usable zone: UTC is at least a true instant.
  Fill(utc, 0, &t);
  return t;
}

}  // namespace quillrelay::os
