// The Windows clock's conversion, apart from reading the clock, so that
// tests can hand it zones this machine is not in.
#ifndef QUILLRELAY_PLATFORM_CLOCK_WINDOWS_H_
#define QUILLRELAY_PLATFORM_CLOCK_WINDOWS_H_

#include "platform/clock.h"
#include "platform/win32_windows.h"

namespace quillrelay::platform {

// The local time at the UTC instant `utc` in `zone`, with the offset that
// the same conversion applied (daylight saving included). False when the
// system refuses the zone or the instant.
bool LocalTimeAt(const SYSTEMTIME& utc, const TIME_ZONE_INFORMATION& zone,
                 LocalTime* out);

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_CLOCK_WINDOWS_H_
