// The Windows clock's conversion, apart from reading the clock, so that
// tests can hand it zones this machine is not in.
#ifndef QUILLRELAY_OS_CLOCK_WINDOWS_H_
#define QUILLRELAY_OS_CLOCK_WINDOWS_H_

#include "os/clock.h"
#include "os/win32_windows.h"

namespace quillrelay::os {

// The local time at the UTC instant `utc` in `zone`, with the offset that
// the same conversion applied (daylight saving included). False when the
// system refuses the zone or the instant.
bool LocalTimeAt(const SYSTEMTIME& utc, const TIME_ZONE_INFORMATION& zone, LocalTime* out);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_CLOCK_WINDOWS_H_
