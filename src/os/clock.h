// The local wall clock with its offset from UTC.
#ifndef QUILLRELAY_OS_CLOCK_H_
#define QUILLRELAY_OS_CLOCK_H_

namespace quillrelay::os {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;             // 0 = Sunday
  int utc_offset_minutes = 0;  // east of UTC positive
};

LocalTime Now();

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_CLOCK_H_
