// The socket core both systems share: the connection, the bounded name
// lookup and the dial loop, over the calls of socket_calls.h.
#include "net/net.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/host_port.h"
#include "net/socket_calls.h"
#include "os/system_error.h"
#include "os/thread.h"

namespace quillrelay::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTimeout[] = "i/o timeout";
constexpr char kClosed[] = "use of closed network connection";

bool Expired(Deadline deadline) {
  return deadline != kNoDeadline && Clock::now() >= deadline;
}

// The longest single wait, about eleven days: far beyond any deadline we
// set, and within what poll(2) and select() take.
constexpr std::chrono::microseconds kLongestWait(1'000'000'000'000LL);

// How long one wait may last; negative: without limit. Rounded up, so that
// we never wake just before the deadline and spin.
std::chrono::microseconds TimeLeft(Deadline deadline) {
  if (deadline == kNoDeadline) return std::chrono::microseconds(-1);
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::microseconds(0);
  auto us = std::chrono::ceil<std::chrono::microseconds>(left);
  return us > kLongestWait ? kLongestWait : us;
}

// Waits on `socket` for `want` until it is ready or `deadline` passes
// (kNotYet), or the wait or the connect waited for fails (kFailed, with
// the system's code).
sys::Ready WaitUntil(sys::Handle socket, sys::Want want, Deadline deadline, int* code) {
  for (;;) {
    sys::Ready ready = sys::WaitOnce(socket, want, TimeLeft(deadline), code);
    if (ready != sys::Ready::kNotYet || Expired(deadline)) return ready;
  }
}

// "127.0.0.1:25" or "[::1]:25"; "" for an address of another kind.
std::string AddressText(const sys::Address& address) {
  std::string host, port;
  if (!sys::NumericHostPort(address, &host, &port)) return "";
  // The zone of a link-local address ("%eth0") is no part of the address
  // as written in our texts.
  host = host.substr(0, host.find('%'));
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Owns a socket until released.
class Socket {
 public:
  explicit Socket(sys::Handle socket) : socket_(socket) {}
  ~Socket() {
    if (socket_ != sys::kNoSocket) sys::CloseSocket(socket_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  sys::Handle get() const { return socket_; }
  sys::Handle release() { return std::exchange(socket_, sys::kNoSocket); }

 private:
  sys::Handle socket_;
};

class SocketConn : public Conn {
 public:
  // A Unix-domain connection to `path`; `socket` is non-blocking.
  SocketConn(sys::Handle socket, std::string path, Deadline deadline)
      : socket_(socket), network_("unix"), path_(std::move(path)), deadline_(deadline) {}

  // A TCP connection from `local` to `remote`. The addresses are kept as
  // they are and written out only when an error text needs them: most
  // connections never fail, and a run should not pay for texts it never
  // shows.
  SocketConn(sys::Handle socket, sys::Address local, sys::Address remote, Deadline deadline)
      : socket_(socket),
        network_("tcp"),
        local_(std::move(local)),
        remote_(std::move(remote)),
        deadline_(deadline) {}
  ~SocketConn() override { Close(); }
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (socket_ == sys::kNoSocket) return OpError("read", kClosed);
    for (;;) {
      if (Expired(deadline_)) return OpError("read", kTimeout);
      int code = 0;
      switch (sys::Receive(socket_, buffer, size, got, &code)) {
        case sys::Outcome::kDone:
          return Error();
        case sys::Outcome::kFailed:
          return OpError("read", os::SystemErrorText(code));
        case sys::Outcome::kWouldBlock:
          break;
      }
      // Ready, or an error that the next call reports.
      if (Error err = Wait(sys::Want::kRead, "read"); err.failed()) return err;
    }
  }

  Error Write(std::string_view data) override {
    if (socket_ == sys::kNoSocket) return OpError("write", kClosed);
    while (!data.empty()) {
      if (Expired(deadline_)) return OpError("write", kTimeout);
      int code = 0;
      size_t sent = 0;
      switch (sys::Send(socket_, data.data(), data.size(), &sent, &code)) {
        case sys::Outcome::kDone:
          data.remove_prefix(sent);
          continue;
        case sys::Outcome::kFailed:
          return OpError("write", os::SystemErrorText(code));
        case sys::Outcome::kWouldBlock:
          break;
      }
      if (Error err = Wait(sys::Want::kWrite, "write"); err.failed()) return err;
    }
    return Error();
  }

  Error SetDeadline(Deadline deadline) override {
    if (socket_ == sys::kNoSocket) return OpError("set deadline", kClosed);
    deadline_ = deadline;
    return Error();
  }
  Deadline deadline() const override { return deadline_; }

  void Close() override {
    if (socket_ != sys::kNoSocket) sys::CloseSocket(socket_);
    socket_ = sys::kNoSocket;
  }

 private:
  Error OpError(std::string_view op, std::string_view cause) const {
    std::string text(op);
    text += ' ';
    text += network_;
    text += ' ';
    // "local->remote" (TCP) or the socket path (Unix).
    text += network_ == "tcp" ? AddressText(local_) + "->" + AddressText(remote_) : path_;
    text += ": ";
    text += cause;
    return Error::Fail(std::move(text));
  }

  Error Wait(sys::Want want, std::string_view op) const {
    int code = 0;
    switch (WaitUntil(socket_, want, deadline_, &code)) {
      case sys::Ready::kReady:
        return Error();
      case sys::Ready::kNotYet:
        return OpError(op, kTimeout);
      case sys::Ready::kFailed:
        break;
    }
    return OpError(op, os::SystemErrorText(code));
  }

  sys::Handle socket_;
  std::string network_;
  std::string path_;
  sys::Address local_;
  sys::Address remote_;
  Deadline deadline_;
};

// Connects `socket` to `to` within `deadline`; the cause on failure
// ("connect: <system text>" or kTimeout).
Error Connect(sys::Handle socket, const sys::Address& to, Deadline deadline) {
  for (;;) {
    if (Expired(deadline)) return Error::Fail(kTimeout);
    bool retry_shortly = false;
    int code = 0;
    switch (sys::StartConnect(socket, to, &retry_shortly, &code)) {
      case sys::Outcome::kDone:
        return Error();
      case sys::Outcome::kFailed:
        return Error::Fail("connect: " + os::SystemErrorText(code));
      case sys::Outcome::kWouldBlock:
        break;
    }
    if (retry_shortly) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    switch (WaitUntil(socket, sys::Want::kConnect, deadline, &code)) {
      case sys::Ready::kReady:
        return Error();
      case sys::Ready::kNotYet:
        return Error::Fail(kTimeout);
      case sys::Ready::kFailed:
        break;
    }
    return Error::Fail("connect: " + os::SystemErrorText(code));
  }
}

// A new socket for `to`, connected within `deadline`; "socket: ..." or the
// cause from Connect on failure.
Error OpenAndConnect(const sys::Address& to, Deadline deadline, sys::Handle* out) {
  sys::Handle raw = sys::kNoSocket;
  int code = 0;
  if (!sys::OpenSocket(to, &raw, &code)) {
    return Error::Fail("socket: " + os::SystemErrorText(code));
  }
  Socket socket(raw);
  if (Error err = Connect(socket.get(), to, deadline); err.failed()) return err;
  *out = socket.release();
  return Error();
}

// The resolver has no time-out of its own and may wait on DNS for far
// longer than the connection bound. It runs on a helper thread; at the
// deadline we stop waiting and leave the thread to finish alone, its
// result dropped with its last reference.
std::atomic<std::chrono::milliseconds> g_lookup_delay{std::chrono::milliseconds(0)};

struct Lookup {
  Error error;
  std::vector<sys::Address> found;
};

Error Resolve(const std::string& host, int port, Deadline deadline,
              std::vector<sys::Address>* out) {
  // Literals need no lookup and no thread.
  if (sys::Resolve(host, port, /*literal_only=*/true, out).ok()) return Error();

  auto lookup = std::make_shared<Lookup>();
  os::DeadlineWorker helper;
  Error started = helper.Start([lookup, host, port] {
    if (auto delay = g_lookup_delay.load(); delay.count() > 0) {
      std::this_thread::sleep_for(delay);
    }
    lookup->error = sys::Resolve(host, port, /*literal_only=*/false, &lookup->found);
  });
  if (started.failed()) return Error::Fail("dial tcp: lookup " + host + ": " + started.text());
  if (!helper.WaitUntil(deadline)) {
    return Error::Fail("dial tcp: lookup " + host + ": " + kTimeout);
  }
  if (lookup->error.failed()) {
    return Error::Fail("dial tcp: lookup " + host + ": " + lookup->error.text());
  }
  *out = std::move(lookup->found);
  return Error();
}

}  // namespace

Error DialTcp(const std::string& address, Deadline deadline, std::unique_ptr<Conn>* out) {
  if (int rc = sys::StartSockets(); rc != 0) {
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
  std::vector<sys::Address> addresses;
  if (Error err = Resolve(host, port, deadline, &addresses); err.failed()) return err;

  // Every address in turn (localhost may give ::1 before 127.0.0.1); the
  // first failure is the one worth reporting, unless time ran out.
  Error first;
  for (const sys::Address& to : addresses) {
    sys::Handle socket = sys::kNoSocket;
    Error err = Expired(deadline) ? Error::Fail(kTimeout) : OpenAndConnect(to, deadline, &socket);
    if (err.ok()) {
      // Commands are small and answered one by one; Nagle would hold each
      // behind the peer's delayed acknowledgement.
      sys::SetNoDelay(socket);
      // An address that cannot be read stays empty and writes as "".
      sys::Address local;
      sys::LocalAddress(socket, &local);
      *out = std::make_unique<SocketConn>(socket, std::move(local), to, deadline);
      return Error();
    }
    err = Error::Fail("dial tcp " + AddressText(to) + ": " + err.text());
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
  if (int rc = sys::StartSockets(); rc != 0) return fail(os::SystemErrorText(rc));
  // A NUL would cut the path short (or, leading, name an abstract socket).
  if (path.find('\0') != std::string::npos) return fail("invalid address: path contains NUL");
  sys::Address to;
  if (!sys::UnixAddress(path, &to)) return fail("invalid address: path too long");
  sys::Handle socket = sys::kNoSocket;
  if (Error err = OpenAndConnect(to, deadline, &socket); err.failed()) return fail(err.text());
  *out = std::make_unique<SocketConn>(socket, path, deadline);
  return Error();
}

void SetLookupDelayForTesting(std::chrono::milliseconds delay) { g_lookup_delay = delay; }

}  // namespace quillrelay::net
