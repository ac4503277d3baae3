// The local wall clock with its offset from UTC.
#ifndef QUILLRELAY_PLATFORM_CLOCK_H_
#define QUILLRELAY_PLATFORM_CLOCK_H_

namespace quillrelay::platform {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;           // 0 = Sunday
  int utc_offset_minutes = 0;  // east of UTC positive
};

LocalTime Now();

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_CLOCK_H_
