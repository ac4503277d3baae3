/*
 * Implements the test peers on POSIX with plain BSD calls: listeners bind and listen, Accept and
 * Receive first poll for up to kWaitMs so no test hangs, and the int descriptor is kept in the
 * uintptr_t handle.
 */
#include "net/sockets_testing.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillrelay::net::sockets_testing {
namespace {

constexpr int kWaitMs = 2000;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1;
}

}  // namespace

TestSocket TestSocket::ListenTcp(std::string* address) {
  // A failed socket() gives -1, which converts to kNone, so the result is simply invalid and the
  // checks below record the failure.
  TestSocket s(static_cast<std::uintptr_t>(::socket(AF_INET, SOCK_STREAM, 0)));
  const int fd = static_cast<int>(s.handle_);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0 from the zeroing, so bind picks a free port and getsockname reads the chosen
  // one back into sa.
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << errno;
  EXPECT_EQ(::listen(fd, 8), 0) << errno;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0) << errno;
  *address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return s;
}

TestSocket TestSocket::ListenUnix(const std::string& path) {
  TestSocket s(static_cast<std::uintptr_t>(::socket(AF_UNIX, SOCK_STREAM, 0)));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, so the zero-filled last byte always ends the
  // path.
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  const int fd = static_cast<int>(s.handle_);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  EXPECT_EQ(::listen(fd, 4), 0) << errno;
  return s;
}

void TestSocket::Close() {
  if (valid()) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

TestSocket TestSocket::Accept() const {
  const int fd = static_cast<int>(handle_);
  if (!valid() || !Readable(fd)) return TestSocket();
  return TestSocket(static_cast<std::uintptr_t>(::accept(fd, nullptr, nullptr)));
}

std::string TestSocket::Receive(size_t size) const {
  const int fd = static_cast<int>(handle_);
  std::string got(size, '\0');
  ssize_t n = valid() && Readable(fd) ? ::recv(fd, got.data(), size, 0) : -1;
  // n is 0 at the end of the stream and -1 on failure or time-out; both leave an empty string.
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return got;
}

bool TestSocket::Send(std::string_view data) const {
  // MSG_NOSIGNAL turns a vanished peer into a failed send rather than a SIGPIPE; a short send also
  // counts as failure.
  return valid() && ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(data.size());
}

int UnixSocketsRefusal() { return 0; }

}  // namespace quillrelay::net::sockets_testing
