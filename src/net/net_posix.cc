// The socket calls on Linux: BSD sockets, poll(2), getaddrinfo(3).
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/ascii.h"
#include "net/socket_calls.h"
#include "os/system_error.h"

namespace quillrelay::net::sys {
namespace {

int Fd(Handle socket) { return static_cast<int>(socket); }

// Milliseconds for poll(2), rounded up so that we never wake just before
// the time asked for and spin.
int PollMs(std::chrono::microseconds limit) {
  return limit.count() < 0
             ? -1
             : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
}

std::string LookupErrorText(int rc, int saved_errno) {
  if (rc == EAI_NONAME
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    return "no such host";
  }
  if (rc == EAI_SYSTEM) return os::SystemErrorText(saved_errno);
  // gai_strerror capitalises its sentence; our causes start in lower case.
  std::string text = ::gai_strerror(rc);
  if (!text.empty()) text[0] = AsciiLowerChar(text[0]);
  return text;
}

}  // namespace

// Nothing to start: the calls are the C library's.
int StartSockets() { return 0; }

Error Resolve(const std::string& host, int port, bool literal_only, std::vector<Address>* out) {
  const addrinfo hints = StreamHints<addrinfo>(
      AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, AI_NUMERICSERV | (literal_only ? AI_NUMERICHOST : 0));
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return Error::Fail(LookupErrorText(rc, errno));
  CopyAddresses(found, out);
  ::freeaddrinfo(found);
  return Error();
}

bool OpenSocket(const Address& to, Handle* out, int* code) {
  int fd = ::socket(to.family, to.type | SOCK_NONBLOCK | SOCK_CLOEXEC, to.protocol);
  if (fd < 0) {
    *code = errno;
    return false;
  }
  *out = static_cast<Handle>(fd);
  return true;
}

void CloseSocket(Handle socket) { ::close(Fd(socket)); }

Outcome StartConnect(Handle socket, const Address& to, bool* retry_shortly, int* code) {
  const sockaddr_storage ss = AlignedAddress<sockaddr_storage>(to);
  if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&ss),
                static_cast<socklen_t>(to.bytes.size())) == 0) {
    return Outcome::kDone;
  }
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return Outcome::kWouldBlock;
  // A full listen backlog gives EAGAIN on a non-blocking Unix socket;
  // poll(2) cannot tell when room appears, so try again shortly. (On TCP,
  // EAGAIN means no local port is left: a failure.)
  if (errno == EAGAIN && to.family == AF_UNIX) {
    *retry_shortly = true;
    return Outcome::kWouldBlock;
  }
  *code = errno;
  return Outcome::kFailed;
}

// The path is bytes, as given; the one quirk of Unix-domain sockets is in
// StartConnect above.
bool UnixAddress(const std::string& path, Address* out) {
  return FillUnixAddress<sockaddr_un>(AF_UNIX, SOCK_STREAM, path, out);
}

Ready WaitOnce(Handle socket, Want want, std::chrono::microseconds limit, int* code) {
  pollfd p{Fd(socket), static_cast<short>(want == Want::kRead ? POLLIN : POLLOUT), 0};
  int r = ::poll(&p, 1, PollMs(limit));
  if (r == 0 || (r < 0 && errno == EINTR)) return Ready::kNotYet;
  if (r < 0) {
    *code = errno;
    return Ready::kFailed;
  }
  return Ready::kReady;  // or an error the next call reports
}

bool WaitConnects(std::vector<ConnectWait>* waits, std::chrono::microseconds limit, int* code) {
  std::vector<pollfd> fds;
  fds.reserve(waits->size());
  for (const ConnectWait& w : *waits) fds.push_back({Fd(w.socket), POLLOUT, 0});
  int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollMs(limit));
  if (r < 0 && errno != EINTR) {
    *code = errno;
    return false;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    ConnectWait& w = (*waits)[i];
    w.ready = Ready::kNotYet;
    if (r <= 0 || fds[i].revents == 0) continue;
    // A finished connect is writable (or hung up) either way; SO_ERROR
    // tells success from failure (connect(2), EINPROGRESS).
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(Fd(w.socket), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      so_error = errno;
    }
    w.ready = so_error == 0 ? Ready::kReady : Ready::kFailed;
    w.code = so_error;
  }
  return true;
}

// EINTR counts as "would block": the wait that follows returns at once
// when the socket is ready, and keeps the deadline when it is not.
Outcome Receive(Handle socket, char* buffer, size_t size, size_t* count, int* code) {
  ssize_t n = ::recv(Fd(socket), buffer, size, 0);
  if (n >= 0) {
    *count = static_cast<size_t>(n);
    return Outcome::kDone;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::kWouldBlock;
  *code = errno;
  return Outcome::kFailed;
}

Outcome Send(Handle socket, const char* data, size_t size, size_t* count, int* code) {
  // MSG_NOSIGNAL: a peer that went away must give EPIPE, not SIGPIPE.
  ssize_t n = ::send(Fd(socket), data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *count = static_cast<size_t>(n);
    return Outcome::kDone;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::kWouldBlock;
  *code = errno;
  return Outcome::kFailed;
}

// Linux copies a send into the socket's buffer at much the same cost per
// byte whatever its size; the writers' default blocks already make each
// call's own cost small.
size_t PreferredSendSize() { return 0; }

void SetNoDelay(Handle socket) {
  int one = 1;
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool LocalAddress(Handle socket, Address* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  out->bytes.assign(reinterpret_cast<const char*>(&ss), len);
  return true;
}

bool NumericHostPort(const Address& address, std::string* host, std::string* port) {
  const sockaddr_storage ss = AlignedAddress<sockaddr_storage>(address);
  char host_text[NI_MAXHOST] = {};
  char port_text[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss),
                    static_cast<socklen_t>(address.bytes.size()), host_text, sizeof host_text,
                    port_text, sizeof port_text, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  *host = host_text;
  *port = port_text;
  return true;
}

}  // namespace quillrelay::net::sys
