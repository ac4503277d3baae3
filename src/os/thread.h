// Helper threads: the one place that starts them, and the note that one
// was left behind. Threads are a resource the system can run out of
// (std::thread then throws std::system_error); a run that cannot have one
// fails with an error value like any other failure, never by unwinding.
#ifndef QUILLRELAY_OS_THREAD_H_
#define QUILLRELAY_OS_THREAD_H_

#include <functional>
#include <thread>

#include "base/error.h"

namespace quillrelay::os {

// Starts `body` on a new thread held by *out (which must not hold one).
// Fails with "cannot start thread: <system description>", and then `body`
// never runs.
Error StartThread(std::function<void()> body, std::thread* out);

// Tests only: while set, StartThread fails as when the system has no
// thread to give.
void FailThreadStartsForTesting(bool fail);

// Gives up on `thread` (a helper possibly blocked in a system call past
// its deadline) and records it: the process then ends without running
// code that could wait on what that thread holds (process.h, EndProcess).
void LeaveThreadBehind(std::thread& thread);

// Whether any thread was left behind in this process.
bool ThreadLeftBehind();

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_THREAD_H_
