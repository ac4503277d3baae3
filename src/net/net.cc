// The socket core both systems share: the connection and the bounded name
// lookup, over the calls of socket_calls.h; the connect itself is
// connect_race.cc's.
#include "net/net.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/connect_race.h"
#include "net/host_port.h"
#include "net/socket_calls.h"
#include "os/system_error.h"
#include "os/thread.h"

namespace quillrelay::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTimeout[] = "i/o timeout";
constexpr char kClosed[] = "use of closed network connection";

bool Expired(Deadline deadline) { return deadline != kNoDeadline && Clock::now() >= deadline; }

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

  size_t PreferredWriteSize() const override { return sys::PreferredSendSize(); }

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

Error DialTcp(const std::string& host, int64_t port, Deadline deadline,
              std::unique_ptr<Conn>* out) {
  if (int rc = sys::StartSockets(); rc != 0) {
    return Error::Fail("dial tcp: " + os::SystemErrorText(rc));
  }
  std::string name;
  if (Error err = CheckDialTarget(host, port, &name); err.failed()) {
    return Error::Fail("dial tcp: " + err.text());
  }
  std::vector<sys::Address> addresses;
  if (Error err = Resolve(name, static_cast<int>(port), deadline, &addresses); err.failed()) {
    return err;
  }
  if (addresses.empty()) return Error::Fail("dial tcp: lookup " + name + ": no such host");

  sys::Handle socket = sys::kNoSocket;
  size_t chosen = 0;
  if (Error err = ConnectRace(addresses, deadline, SystemConnectCalls(), &socket, &chosen);
      err.failed()) {
    return Error::Fail("dial tcp " + AddressText(addresses[chosen]) + ": " + err.text());
  }
  // Commands are small and answered one by one; Nagle would hold each
  // behind the peer's delayed acknowledgement.
  sys::SetNoDelay(socket);
  // An address that cannot be read stays empty and writes as "".
  sys::Address local;
  sys::LocalAddress(socket, &local);
  *out = std::make_unique<SocketConn>(socket, std::move(local), std::move(addresses[chosen]),
                                      deadline);
  return Error();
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
  size_t chosen = 0;
  if (Error err = ConnectRace({to}, deadline, SystemConnectCalls(), &socket, &chosen);
      err.failed()) {
    return fail(err.text());
  }
  *out = std::make_unique<SocketConn>(socket, path, deadline);
  return Error();
}

void SetLookupDelayForTesting(std::chrono::milliseconds delay) { g_lookup_delay = delay; }

}  // namespace quillrelay::net
