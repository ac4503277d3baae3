// Helper threads: the one place that starts them, and the note that one
// was left behind. Threads are a resource the system can run out of
// (std::thread then throws std::system_error); a run that cannot have one
// fails with an error value like any other failure, never by unwinding.
#ifndef QUILLRELAY_OS_THREAD_H_
#define QUILLRELAY_OS_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

// Work that may block in a call with no time-out of its own (a name
// lookup, a file read, a certificate chain build), run on a thread of its
// own so that its caller waits for it only until a deadline and then goes
// on without it. Past the deadline the thread is left behind
// (LeaveThreadBehind) and finishes alone: the work must own, through what
// its function object holds (shared_ptr), everything it touches, and put
// its results there; the caller reads them only after a wait that
// returned true.
class DeadlineWorker {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineWorker();
  // Waits for work that has finished (joins its thread, so that no thread
  // of ours runs on when the process ends: Wine has been seen to end such
  // a process with SIGKILL, its exit status lost); leaves behind work that
  // has not.
  ~DeadlineWorker();
  DeadlineWorker(const DeadlineWorker&) = delete;
  DeadlineWorker& operator=(const DeadlineWorker&) = delete;

  // Starts `work` (once per worker); fails as StartThread does, and then
  // `work` never runs.
  Error Start(std::function<void()> work);

  // Waits until the work has returned (true) or `deadline` has passed
  // (false, the thread left behind; later calls return false at once).
  // Clock::time_point::max() waits without limit. With no work started
  // there is nothing to wait for: true.
  bool WaitUntil(Clock::time_point deadline);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool left_behind_ = false;
};

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_THREAD_H_
