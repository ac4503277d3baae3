#include "net/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "net/host_port.h"
#include "os/system_error.h"
#include "os/thread.h"

namespace quillrelay::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTimeout[] = "i/o timeout";

// Milliseconds for poll(2), rounded up so that we never wake just before
// the deadline and spin; -1 waits without limit.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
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

std::string LocalAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(reinterpret_cast<sockaddr*>(&ss));
}

// Owns a descriptor until released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class SocketConn : public Conn {
 public:
  // `fd` is non-blocking; `endpoints` reads "local->remote" (TCP) or the
  // socket path (Unix), for error texts.
  SocketConn(int fd, std::string network, std::string endpoints, Deadline deadline)
      : fd_(fd),
        network_(std::move(network)),
        endpoints_(std::move(endpoints)),
        deadline_(deadline) {}
  ~SocketConn() override { Close(); }
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (fd_ < 0) return OpError("read", "use of closed network connection");
    for (;;) {
      if (Expired(deadline_)) return OpError("read", kTimeout);
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return Error();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return OpError("read", os::SystemErrorText(errno));
      }
      if (Error err = Wait(POLLIN, "read"); err.failed()) return err;
    }
  }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return OpError("write", "use of closed network connection");
    while (!data.empty()) {
      if (Expired(deadline_)) return OpError("write", kTimeout);
      // MSG_NOSIGNAL: a peer that went away must give EPIPE, not SIGPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return OpError("write", os::SystemErrorText(errno));
      }
      if (Error err = Wait(POLLOUT, "write"); err.failed()) return err;
    }
    return Error();
  }

  Error SetDeadline(Deadline deadline) override {
    if (fd_ < 0) return OpError("set deadline", "use of closed network connection");
    deadline_ = deadline;
    return Error();
  }
  Deadline deadline() const override { return deadline_; }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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

  Error Wait(short events, std::string_view op) {
    for (;;) {
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, PollTimeout(deadline_));
      if (r > 0) return Error();  // ready, or an error the next call reports
      if (r == 0) {
        if (Expired(deadline_)) return OpError(op, kTimeout);
        continue;
      }
      if (errno == EINTR) continue;
      return OpError(op, os::SystemErrorText(errno));
    }
  }

  int fd_;
  std::string network_;
  std::string endpoints_;
  Deadline deadline_;
};

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

std::string LookupErrorText(int rc, int saved_errno) {
  if (rc == EAI_NONAME
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    return "no such host";
  }
  if (rc == EAI_SYSTEM) return os::SystemErrorText(saved_errno);
  std::string text = ::gai_strerror(rc);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// getaddrinfo(3) has no time-out of its own and may wait on DNS for far
// longer than the connection bound. It runs on a helper thread; at the
// deadline we stop waiting and leave the thread to finish and free its
// own result.
std::atomic<std::chrono::milliseconds> g_lookup_delay{std::chrono::milliseconds(0)};

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  int saved_errno = 0;
  addrinfo* result = nullptr;
};

// The helper thread's body: the result goes to `lookup`, or is freed here
// when the dialer stopped waiting.
void LookUp(std::shared_ptr<Lookup> lookup, std::string host, std::string service,
            addrinfo hints) {
  if (auto delay = g_lookup_delay.load(); delay.count() > 0) std::this_thread::sleep_for(delay);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  int saved_errno = errno;
  std::lock_guard<std::mutex> lock(lookup->mu);
  if (lookup->abandoned) {
    if (rc == 0) ::freeaddrinfo(found);
    return;
  }
  lookup->rc = rc;
  lookup->saved_errno = saved_errno;
  lookup->result = found;
  lookup->done = true;
  lookup->cv.notify_one();
}

Error Resolve(const std::string& host, int port, Deadline deadline, AddrList* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(port);

  // Literals need no lookup and no thread.
  addrinfo numeric_hints = hints;
  numeric_hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric_hints, &res) == 0) {
    out->reset(res);
    return Error();
  }

  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV;
  std::thread helper;
  if (Error err = os::StartThread(
          [lookup, host, service, hints] { LookUp(lookup, host, service, hints); }, &helper);
      err.failed()) {
    return Error::Fail("dial tcp: lookup " + host + ": " + err.text());
  }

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
  // once) ends with no thread of ours still running.
  lock.unlock();
  helper.join();
  if (lookup->rc != 0) {
    return Error::Fail("dial tcp: lookup " + host + ": " +
                       LookupErrorText(lookup->rc, lookup->saved_errno));
  }
  out->reset(lookup->result);
  return Error();
}

// Non-blocking connect so that the deadline bounds it; gives the connected
// descriptor, or "dial tcp <address>: ..." on failure.
Error ConnectOne(const addrinfo* ai, Deadline deadline, int* out) {
  const std::string remote = AddressText(ai->ai_addr);
  auto fail = [&](std::string_view cause) {
    return Error::Fail("dial tcp " + remote + ": " + std::string(cause));
  };
  if (Expired(deadline)) return fail(kTimeout);
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 ai->ai_protocol));
  if (fd.get() < 0) return fail("socket: " + os::SystemErrorText(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return fail("connect: " + os::SystemErrorText(errno));
    }
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, PollTimeout(deadline));
      if (r > 0) break;
      if (r == 0) {
        if (Expired(deadline)) return fail(kTimeout);
        continue;
      }
      if (errno != EINTR) return fail("connect: " + os::SystemErrorText(errno));
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      so_error = errno;
    }
    if (so_error != 0) return fail("connect: " + os::SystemErrorText(so_error));
  }
  // Commands are small and answered one by one; Nagle would hold each
  // behind the peer's delayed acknowledgement.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = fd.release();
  return Error();
}

}  // namespace

Error DialTcp(const std::string& address, Deadline deadline, std::unique_ptr<Conn>* out) {
  std::string host, port_text;
  if (Error err = SplitHostPort(address, &host, &port_text); err.failed()) {
    return Error::Fail("dial tcp: " + err.text());
  }
  int port = 0;
  if (!ParsePort(port_text, &port)) {
    return Error::Fail("dial tcp: address " + address + ": invalid port");
  }
  AddrList addrs(nullptr, &::freeaddrinfo);
  if (Error err = Resolve(host, port, deadline, &addrs); err.failed()) return err;

  // Every address in turn (localhost may give ::1 before 127.0.0.1);
  // the first failure is the one worth reporting, unless time ran out.
  Error first;
  for (const addrinfo* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = -1;
    Error err = ConnectOne(ai, deadline, &fd);
    if (err.ok()) {
      std::string endpoints = LocalAddressText(fd) + "->" + AddressText(ai->ai_addr);
      *out = std::make_unique<SocketConn>(fd, "tcp", std::move(endpoints), deadline);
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
  // A NUL would cut the path short (or, leading, name an abstract socket).
  if (path.find('\0') != std::string::npos) return fail("invalid address: path contains NUL");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return fail("invalid address: path too long");
  path.copy(sa.sun_path, path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket: " + os::SystemErrorText(errno));
  for (;;) {
    if (Expired(deadline)) return fail(kTimeout);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno == EINTR) continue;
    // A full listen backlog gives EAGAIN on a non-blocking Unix socket;
    // poll(2) cannot tell when room appears, so try again shortly.
    if (errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return fail("connect: " + os::SystemErrorText(errno));
  }
  *out = std::make_unique<SocketConn>(fd.release(), "unix", path, deadline);
  return Error();
}

void SetLookupDelayForTesting(std::chrono::milliseconds delay) { g_lookup_delay = delay; }

}  // namespace quillrelay::net
