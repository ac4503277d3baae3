// The parts of the Windows file layer that decide texts and outcomes from
// system error codes, apart from the calls that produce the codes, so that
// tests can hand them codes Wine never gives (error 53 for a missing network
// path) and Windows' own message texts.
#ifndef QUILLRELAY_OS_FILE_WINDOWS_H_
#define QUILLRELAY_OS_FILE_WINDOWS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "os/file.h"

namespace quillrelay::os {

// The clock and the pause of RetryWhileShared, apart so that tests can
// run it without waiting.
struct RetryClock {
  std::function<uint64_t()> now_ms;  // a monotonic clock, in milliseconds
  std::function<void(uint32_t ms)> sleep_ms;
};

// The running system's (GetTickCount64, Sleep).
const RetryClock& SystemRetryClock();

// Calls `attempt` (an open: 0 on success, else its system error code) again
// while it fails with ERROR_SHARING_VIOLATION, another program holding the
// file without sharing it, pausing 50 ms between tries, until 2 s have
// passed since the first try; gives the last try's result.
unsigned long RetryWhileShared(const std::function<unsigned long()>& attempt,
                               const RetryClock& clock);

// How a failed status query counts: not found only for a missing file,
// path or network path (2, 3, 53); anything else means something is there.
StatResult StatResultForError(unsigned long code);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_FILE_WINDOWS_H_
