#include "os/thread.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace quillrelay::os {
namespace {

std::atomic<bool> g_fail_starts{false};
std::atomic<bool> g_left_behind{false};

}  // namespace

Error StartThread(std::function<void()> body, std::thread* out) {
  try {
    if (g_fail_starts.load()) {
      // The very exception a thread-less system gives, so that the text
      // below is the one a real run would show.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    *out = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::Fail(std::string("cannot start thread: ") + e.what());
  }
  return Error();
}

void FailThreadStartsForTesting(bool fail) { g_fail_starts.store(fail); }

void LeaveThreadBehind(std::thread& thread) {
  g_left_behind.store(true);
  if (thread.joinable()) thread.detach();
}

bool ThreadLeftBehind() { return g_left_behind.load(); }

DeadlineWorker::DeadlineWorker() : state_(std::make_shared<State>()) {}

DeadlineWorker::~DeadlineWorker() {
  if (!thread_.joinable()) return;
  bool done;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    done = state_->done;
  }
  if (done) {
    thread_.join();
  } else {
    LeaveThreadBehind(thread_);
  }
}

Error DeadlineWorker::Start(std::function<void()> work) {
  // The thread holds the state too: it signals through it after its
  // caller may have gone.
  return StartThread(
      [state = state_, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> lock(state->mu);
        state->done = true;
        state->cv.notify_all();
      },
      &thread_);
}

bool DeadlineWorker::WaitUntil(Clock::time_point deadline) {
  if (left_behind_) return false;
  if (!thread_.joinable()) return true;  // never started, or joined already
  std::unique_lock<std::mutex> lock(state_->mu);
  const auto done = [this] { return state_->done; };
  bool finished;
  if (deadline == Clock::time_point::max()) {
    state_->cv.wait(lock, done);
    finished = true;
  } else {
    finished = state_->cv.wait_until(lock, deadline, done);
  }
  lock.unlock();
  if (!finished) {
    left_behind_ = true;
    LeaveThreadBehind(thread_);
    return false;
  }
  // Only the thread's own exit is left.
  thread_.join();
  return true;
}

}  // namespace quillrelay::os
