#include "platform/clock.h"

#include "platform/win32_windows.h"

namespace quillrelay::platform {

LocalTime Now() {
  // The wall clock and the bias in effect are two separate reads. Should a
  // daylight-saving change fall between them, the old offset would go with
  // the new time; reading the zone state on both sides and trying again
  // when it moved rules that out.
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  SYSTEMTIME st{};
  DWORD state = TIME_ZONE_ID_INVALID;
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD before = ::GetDynamicTimeZoneInformation(&zone);
    ::GetLocalTime(&st);
    state = ::GetDynamicTimeZoneInformation(&zone);
    if (state == before) break;
  }

  // Bias is UTC minus local time, in minutes; the daylight or standard
  // part applies only while that period is in effect (a zone without
  // daylight saving reports neither).
  LONG bias = 0;
  switch (state) {
    case TIME_ZONE_ID_DAYLIGHT:
      bias = zone.Bias + zone.DaylightBias;
      break;
    case TIME_ZONE_ID_STANDARD:
      bias = zone.Bias + zone.StandardBias;
      break;
    case TIME_ZONE_ID_UNKNOWN:
      bias = zone.Bias;
      break;
    default:
      // TIME_ZONE_ID_INVALID: the structure holds nothing reliable; the
      // local time is still right, and UTC is the least wrong offset.
      break;
  }

  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.weekday = st.wDayOfWeek;  // 0 = Sunday, as here
  t.utc_offset_minutes = -static_cast<int>(bias);
  return t;
}

}  // namespace quillrelay::platform
