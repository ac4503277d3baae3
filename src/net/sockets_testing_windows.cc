/*
 * Implements the test peers on Winsock: every call that makes a socket first starts Winsock
 * through StartWinsock, waits go through select with a two-second limit, and the SOCKET is kept in
 * the uintptr_t handle, where INVALID_SOCKET equals kNone.
 */
#include "net/sockets_testing.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <afunix.h>

#include <gtest/gtest.h>

#include <climits>

namespace quillrelay::net::sockets_testing {
namespace {

// The test's own sockets need Winsock started; the library's start is its
// own business.
bool StartWinsock() {
  // The lambda runs once per process, so WSAStartup is called a single time and its result is
  // reused by every later caller.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool Readable(SOCKET s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // Two seconds, the same bound as kWaitMs on the POSIX side.
  timeval limit{2, 0};
  return ::select(0, &set, nullptr, nullptr, &limit) == 1;
}

}  // namespace

TestSocket TestSocket::ListenTcp(std::string* address) {
  EXPECT_TRUE(StartWinsock());
  // INVALID_SOCKET converts to kNone, so a failed socket() leaves s invalid and the checks below
  // record the failure.
  TestSocket s(static_cast<std::uintptr_t>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  const SOCKET listener = static_cast<SOCKET>(s.handle_);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0) << ::WSAGetLastError();
  EXPECT_EQ(::listen(listener, 8), 0) << ::WSAGetLastError();
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  *address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return s;
}

TestSocket TestSocket::ListenUnix(const std::string& path) {
  EXPECT_TRUE(StartWinsock());
  TestSocket s(static_cast<std::uintptr_t>(::socket(AF_UNIX, SOCK_STREAM, 0)));
  const SOCKET listener = static_cast<SOCKET>(s.handle_);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
      << ::WSAGetLastError();
  EXPECT_EQ(::listen(listener, 4), 0) << ::WSAGetLastError();
  return s;
}

void TestSocket::Close() {
  if (valid()) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNone;
}

TestSocket TestSocket::Accept() const {
  const SOCKET listener = static_cast<SOCKET>(handle_);
  if (!valid() || !Readable(listener)) return TestSocket();
  return TestSocket(static_cast<std::uintptr_t>(::accept(listener, nullptr, nullptr)));
}

std::string TestSocket::Receive(size_t size) const {
  const SOCKET s = static_cast<SOCKET>(handle_);
  // recv takes an int length, so the buffer is capped at INT_MAX bytes and one read never asks for
  // more.
  std::string got(size > INT_MAX ? INT_MAX : size, '\0');
  int n = valid() && Readable(s) ? ::recv(s, got.data(), static_cast<int>(got.size()), 0) : -1;
  // n is 0 at the end of the stream and SOCKET_ERROR on failure or time-out; both give an empty
  // string.
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return got;
}

bool TestSocket::Send(std::string_view data) const {
  // Data over INT_MAX bytes fails outright rather than being cut, since send's int count could not
  // hold its size.
  return valid() && data.size() <= INT_MAX &&
         ::send(static_cast<SOCKET>(handle_), data.data(), static_cast<int>(data.size()), 0) ==
             static_cast<int>(data.size());
}

// AF_UNIX stream sockets exist from Windows 10 1803 on; Wine 8 has none and
// refuses the socket with WSAEAFNOSUPPORT, the one refusal expected here.
int UnixSocketsRefusal() {
  EXPECT_TRUE(StartWinsock());
  // Probes for support by opening and at once closing an AF_UNIX socket; on failure the code is
  // checked against WSAEAFNOSUPPORT and returned.
  SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s != INVALID_SOCKET) {
    ::closesocket(s);
    return 0;
  }
  const int code = ::WSAGetLastError();
  EXPECT_EQ(code, WSAEAFNOSUPPORT) << "socket(AF_UNIX) failed otherwise";
  return code;
}

}  // namespace quillrelay::net::sockets_testing
