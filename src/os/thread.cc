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

}  // namespace quillrelay::os
