#include "net/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <afunix.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "net/host_port.h"
#include "os/system_error.h"
#include "os/thread.h"
#include "os/utf16_windows.h"
#include "os/win32_windows.h"

namespace quillrelay::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTimeout[] = "i/o timeout";

int LastSocketError() { return ::WSAGetLastError(); }

// Winsock must be started once before any other call. It is never cleaned
// up: the process ends soon after its one session, and the system releases
// everything then.
int StartWinsock() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

bool Expired(Deadline deadline) {
  return deadline != kNoDeadline && Clock::now() >= deadline;
}

// "127.0.0.1:25" or "[::1]:25".
std::string AddressText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

std::string LocalAddressText(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(reinterpret_cast<sockaddr*>(&ss));
}

// Owns a socket until released.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

// A non-blocking socket that the process's children do not inherit (the
// counterpart of SOCK_CLOEXEC).
Error NewSocket(int family, int type, int protocol, SOCKET* out) {
  Socket s(::WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) {
    return Error::Fail("socket: " + os::SystemErrorText(LastSocketError()));
  }
  u_long non_blocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0) {
    return Error::Fail("socket: " + os::SystemErrorText(LastSocketError()));
  }
  *out = s.release();
  return Error();
}

enum class Ready { kReady, kTimedOut, kFailed };

// Waits with select() until `s` can be read (or written) or the deadline
// passes; with `failed`, tells whether a connect failed (Winsock reports
// that in the exception set, not as writable). WSAPoll is avoided: older
// Windows 10 releases never report a failed connect through it, and the
// wait would last the whole deadline. select's first argument is ignored
// on Windows, and FD_SETSIZE limits the count of sockets, not their value.
Ready Wait(SOCKET s, bool for_write, Deadline deadline, bool* failed, int* error) {
  for (;;) {
    fd_set io, except;
    FD_ZERO(&io);
    FD_ZERO(&except);
    FD_SET(s, &io);
    FD_SET(s, &except);
    timeval limit{};
    timeval* limit_ptr = nullptr;
    if (deadline != kNoDeadline) {
      auto left = deadline - Clock::now();
      if (left < Clock::duration::zero()) left = Clock::duration::zero();
      // Rounded up, so that we never wake just before the deadline and spin.
      long long us = std::chrono::ceil<std::chrono::microseconds>(left).count();
      if (us > 1'000'000'000'000LL) us = 1'000'000'000'000LL;
      limit.tv_sec = static_cast<long>(us / 1'000'000);
      limit.tv_usec = static_cast<long>(us % 1'000'000);
      limit_ptr = &limit;
    }
    // The exception set only for a connect: out-of-band data would mark it
    // too and keep a reader spinning.
    int r = ::select(0, for_write ? nullptr : &io, for_write ? &io : nullptr,
                     failed != nullptr ? &except : nullptr, limit_ptr);
    if (r == SOCKET_ERROR) {
      *error = LastSocketError();
      return Ready::kFailed;
    }
    if (r > 0) {
      if (failed != nullptr) *failed = FD_ISSET(s, &except) != 0;
      return Ready::kReady;
    }
    if (Expired(deadline)) return Ready::kTimedOut;
  }
}

class SocketConn : public Conn {
 public:
  // `s` is non-blocking; `endpoints` reads "local->remote" (TCP) or the
  // socket path (Unix), for error texts.
  SocketConn(SOCKET s, std::string network, std::string endpoints, Deadline deadline)
      : s_(s),
        network_(std::move(network)),
        endpoints_(std::move(endpoints)),
        deadline_(deadline) {}
  ~SocketConn() override { Close(); }
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (s_ == INVALID_SOCKET) return OpError("read", "use of closed network connection");
    const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    for (;;) {
      if (Expired(deadline_)) return OpError("read", kTimeout);
      int n = ::recv(s_, buffer, want, 0);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return Error();
      }
      int code = LastSocketError();
      if (code != WSAEWOULDBLOCK) return OpError("read", os::SystemErrorText(code));
      if (Error err = WaitFor(false, "read"); err.failed()) return err;
    }
  }

  Error Write(std::string_view data) override {
    if (s_ == INVALID_SOCKET) return OpError("write", "use of closed network connection");
    while (!data.empty()) {
      if (Expired(deadline_)) return OpError("write", kTimeout);
      const int want = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
      // No SIGPIPE on Windows: a vanished peer gives an error code.
      int n = ::send(s_, data.data(), want, 0);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int code = LastSocketError();
      if (code != WSAEWOULDBLOCK) return OpError("write", os::SystemErrorText(code));
      if (Error err = WaitFor(true, "write"); err.failed()) return err;
    }
    return Error();
  }

  Error SetDeadline(Deadline deadline) override {
    if (s_ == INVALID_SOCKET) {
      return OpError("set deadline", "use of closed network connection");
    }
    deadline_ = deadline;
    return Error();
  }
  Deadline deadline() const override { return deadline_; }

  void Close() override {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  Error OpError(std::string_view op, std::string_view cause) const {
    std::string text(op);
    text += ' ';
    text += network_;
    text += ' ';
    text += endpoints_;
    text += ": ";
    text += cause;
    return Error::Fail(std::move(text));
  }

  // SO_RCVTIMEO/SO_SNDTIMEO are no substitute: after such a time-out
  // Winsock leaves the socket in an undefined state.
  Error WaitFor(bool for_write, std::string_view op) {
    int code = 0;
    switch (Wait(s_, for_write, deadline_, nullptr, &code)) {
      case Ready::kReady:
        return Error();  // ready, or an error the next call reports
      case Ready::kTimedOut:
        return OpError(op, kTimeout);
      case Ready::kFailed:
        break;
    }
    return OpError(op, os::SystemErrorText(code));
  }

  SOCKET s_;
  std::string network_;
  std::string endpoints_;
  Deadline deadline_;
};

// Non-blocking connect bounded by `deadline`; `fail` turns a cause into the
// caller's error text.
template <typename Fail>
Error Connect(SOCKET s, const sockaddr* sa, int len, Deadline deadline, Fail fail) {
  if (::connect(s, sa, len) == 0) return Error();
  int code = LastSocketError();
  if (code != WSAEWOULDBLOCK) return fail("connect: " + os::SystemErrorText(code));
  bool failed = false;
  switch (Wait(s, true, deadline, &failed, &code)) {
    case Ready::kReady:
      break;
    case Ready::kTimedOut:
      return fail(kTimeout);
    case Ready::kFailed:
      return fail("connect: " + os::SystemErrorText(code));
  }
  if (failed) {
    int so_error = 0;
    int size = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &size) !=
        0) {
      so_error = LastSocketError();
    }
    return fail("connect: " + os::SystemErrorText(so_error));
  }
  return Error();
}

struct FreeAddrInfo {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};
using AddrList = std::unique_ptr<ADDRINFOW, FreeAddrInfo>;

std::string LookupErrorText(int rc) {
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return "no such host";
  return os::SystemErrorText(rc);
}

// GetAddrInfoW has no time-out of its own and may wait on DNS for far
// longer than the connection bound (GetAddrInfoExW's time-out needs
// overlapped calls). It runs on a helper thread; at the deadline we stop
// waiting and leave the thread to finish and free its own result.
std::atomic<std::chrono::milliseconds> g_lookup_delay{std::chrono::milliseconds(0)};

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  ADDRINFOW* result = nullptr;
};

Error Resolve(const std::string& host, int port, Deadline deadline, AddrList* out) {
  // The wide call: the ANSI getaddrinfo would pass a non-ASCII name
  // through the code page and lose it.
  const std::wstring wide_host = os::Utf8ToWide(host);
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;

  // Literals need no lookup and no thread.
  ADDRINFOW numeric_hints = hints;
  numeric_hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  ADDRINFOW* res = nullptr;
  if (::GetAddrInfoW(wide_host.c_str(), service.c_str(), &numeric_hints, &res) == 0) {
    out->reset(res);
    return Error();
  }

  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV;
  std::thread helper;
  Error started = os::StartThread(
      [lookup, wide_host, service, hints] {
        if (auto delay = g_lookup_delay.load(); delay.count() > 0)
          std::this_thread::sleep_for(delay);
        ADDRINFOW* found = nullptr;
        int rc = ::GetAddrInfoW(wide_host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard<std::mutex> lock(lookup->mu);
        if (lookup->abandoned) {
          if (rc == 0) ::FreeAddrInfoW(found);
          return;
        }
        lookup->rc = rc;
        lookup->result = found;
        lookup->done = true;
        lookup->cv.notify_one();
      },
      &helper);
  if (started.failed()) return Error::Fail("dial tcp: lookup " + host + ": " + started.text());

  std::unique_lock<std::mutex> lock(lookup->mu);
  bool finished = deadline == kNoDeadline
                      ? (lookup->cv.wait(lock, [&] { return lookup->done; }), true)
                      : lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; });
  if (!finished) {
    lookup->abandoned = true;
    os::LeaveThreadBehind(helper);
    return Error::Fail("dial tcp: lookup " + host + ": " + kTimeout);
  }
  // The lookup is over and the helper only has its own exit left: waited
  // for, so that a run ending right after this (a server that hangs up at
  // once) ends with no thread of ours still running. A process ended while
  // one still runs has been seen under Wine to end with SIGKILL, its own
  // exit status lost.
  lock.unlock();
  helper.join();
  if (lookup->rc != 0) {
    return Error::Fail("dial tcp: lookup " + host + ": " + LookupErrorText(lookup->rc));
  }
  out->reset(lookup->result);
  return Error();
}

Error ConnectOne(const ADDRINFOW* ai, Deadline deadline, SOCKET* out) {
  const std::string remote = AddressText(ai->ai_addr);
  auto fail = [&](std::string_view cause) {
    return Error::Fail("dial tcp " + remote + ": " + std::string(cause));
  };
  if (Expired(deadline)) return fail(kTimeout);
  SOCKET raw = INVALID_SOCKET;
  if (Error err = NewSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, &raw);
      err.failed()) {
    return fail(err.text());
  }
  Socket s(raw);
  if (Error err = Connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen), deadline,
                          fail);
      err.failed()) {
    return err;
  }
  // Commands are small and answered one by one; Nagle would hold each
  // behind the peer's delayed acknowledgement.
  BOOL one = TRUE;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
  *out = s.release();
  return Error();
}

}  // namespace

Error DialTcp(const std::string& address, Deadline deadline, std::unique_ptr<Conn>* out) {
  if (int rc = StartWinsock(); rc != 0) {
    return Error::Fail("dial tcp: " + os::SystemErrorText(rc));
  }
  std::string host, port_text;
  if (Error err = SplitHostPort(address, &host, &port_text); err.failed()) {
    return Error::Fail("dial tcp: " + err.text());
  }
  int port = 0;
  if (!ParsePort(port_text, &port)) {
    return Error::Fail("dial tcp: address " + address + ": invalid port");
  }
  AddrList addrs;
  if (Error err = Resolve(host, port, deadline, &addrs); err.failed()) return err;

  // Every address in turn (localhost may give ::1 before 127.0.0.1); the
  // first failure is the one worth reporting, unless time ran out.
  Error first;
  for (const ADDRINFOW* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    SOCKET s = INVALID_SOCKET;
    Error err = ConnectOne(ai, deadline, &s);
    if (err.ok()) {
      std::string endpoints = LocalAddressText(s) + "->" + AddressText(ai->ai_addr);
      *out = std::make_unique<SocketConn>(s, "tcp", std::move(endpoints), deadline);
      return Error();
    }
    if (first.ok()) first = err;
    if (Expired(deadline)) return err;
  }
  if (first.ok()) first = Error::Fail("dial tcp: lookup " + host + ": no such host");
  return first;
}

Error DialUnix(const std::string& path, Deadline deadline, std::unique_ptr<Conn>* out) {
  auto fail = [&](std::string_view cause) {
    return Error::Fail("dial unix " + path + ": " + std::string(cause));
  };
  if (int rc = StartWinsock(); rc != 0) return fail(os::SystemErrorText(rc));
  // AF_UNIX exists from Windows 10 1803 on; an older system refuses the
  // socket with WSAEAFNOSUPPORT, which the error text then names. The path
  // in sun_path is UTF-8, as here.
  // A NUL would cut the path short (or, leading, name an abstract socket).
  if (path.find('\0') != std::string::npos) return fail("invalid address: path contains NUL");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return fail("invalid address: path too long");
  path.copy(sa.sun_path, path.size());
  SOCKET raw = INVALID_SOCKET;
  if (Error err = NewSocket(AF_UNIX, SOCK_STREAM, 0, &raw); err.failed()) {
    return fail(err.text());
  }
  Socket s(raw);
  if (Expired(deadline)) return fail(kTimeout);
  if (Error err = Connect(s.get(), reinterpret_cast<const sockaddr*>(&sa),
                          static_cast<int>(sizeof sa), deadline, fail);
      err.failed()) {
    return err;
  }
  *out = std::make_unique<SocketConn>(s.release(), "unix", path, deadline);
  return Error();
}

void SetLookupDelayForTesting(std::chrono::milliseconds delay) { g_lookup_delay = delay; }

}  // namespace quillrelay::net
