#include "os/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace quillrelay::os {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void PrepareStandardStreams() {
  // A descriptor the caller left closed would otherwise be handed to the
  // next open(), and the run log would then receive our stderr echo twice.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  // Write failures on a vanished reader must come back as errors.
  ::signal(SIGPIPE, SIG_IGN);
}

bool WriteStdout(std::string_view data) { return WriteAll(1, data); }
bool WriteStderr(std::string_view data) { return WriteAll(2, data); }

std::vector<std::string> CommandLineArguments(const RawArguments& raw) {
  std::vector<std::string> arguments;
  for (int i = 0; i < raw.argc; ++i) arguments.emplace_back(raw.argv[i] ? raw.argv[i] : "");
  return arguments;
}

void ScrubArgument(RawArguments& raw, int index) {
  if (index <= 0 || index >= raw.argc || raw.argv[index] == nullptr) return;
  // /proc/PID/cmdline reads this very memory.
  ::memset(raw.argv[index], 'x', ::strlen(raw.argv[index]));
}

void EndProcess(int status) { ::_exit(status); }

}  // namespace quillrelay::os
