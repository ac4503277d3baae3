// The calls each system gives the shared socket core (net.cc), defined by
// net_posix.cc and net_windows.cc. They make one system call each, or the
// few that belong together, and keep the system's own decisions (EINTR,
// Winsock codes, socket flags); waiting, deadlines and every error text
// are the core's. No system types: a socket is an integer handle, an
// address the bytes of the system's socket address structure.
#ifndef QUILLRELAY_NET_SOCKET_CALLS_H_
#define QUILLRELAY_NET_SOCKET_CALLS_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillrelay::net::sys {

// A file descriptor on Linux, a SOCKET on Windows; kNoSocket is -1 and
// INVALID_SOCKET alike.
using Handle = std::uintptr_t;
constexpr Handle kNoSocket = ~Handle{0};

// An address to connect to, with what socket() needs to reach it.
struct Address {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::string bytes;  // sockaddr_in, sockaddr_in6 or sockaddr_un
};

// What a call that must not block came to. kFailed carries a system error
// code for os::SystemErrorText.
enum class Outcome { kDone, kWouldBlock, kFailed };

// What a socket is waited on for: data to read, or room to write.
enum class Want { kRead, kWrite };
enum class Ready { kReady, kNotYet, kFailed };

// One connect in progress, as WaitConnects reports on it.
struct ConnectWait {
  Handle socket = kNoSocket;
  Ready ready = Ready::kNotYet;  // kReady: connected; kFailed: see `code`
  int code = 0;                  // the connect's error, with kFailed
};

// The first call before any other: 0, or the error code of a socket
// library that cannot start. Cheap to call again.
int StartSockets();

// Resolves `host` (a name or an IP literal) and `port` to TCP addresses, in
// the resolver's order. With `literal_only` no resolver is asked, and a
// failure only means the host is not a literal. Fails with the cause as
// it follows "lookup <host>: ": "no such host" or the system's text.
// May block on DNS for as long as the system takes.
Error Resolve(const std::string& host, int port, bool literal_only, std::vector<Address>* out);

// The Unix-domain stream address of `path` (which holds no NUL); false when
// the path does not fit the system's address structure.
bool UnixAddress(const std::string& path, Address* out);

// A new non-blocking socket for `to` that child processes do not
// inherit; false with the system's code in *code when there is none.
bool OpenSocket(const Address& to, Handle* out, int* code);
void CloseSocket(Handle socket);

// Starts connecting `socket` to `to`. kWouldBlock: the connect goes on,
// wait for it with WaitConnects, or (with *retry_shortly) the system gave no
// way to wait and the connect is to be tried again a little later.
Outcome StartConnect(Handle socket, const Address& to, bool* retry_shortly, int* code);

// Waits until `socket` is ready for `want`, at most `limit` (never when
// negative). kNotYet: nothing happened, perhaps for a reason other than
// the limit; the caller decides whether to wait again.
Ready WaitOnce(Handle socket, Want want, std::chrono::microseconds limit, int* code);

// One wait over every connect in `waits` (not empty), at most `limit`
// (never when negative), until one or more of them has finished; each
// entry's `ready` then says what became of it (kNotYet: still going).
// All kNotYet: nothing happened, perhaps for a reason other than the
// limit. False, with the system's code, when the wait itself failed.
bool WaitConnects(std::vector<ConnectWait>* waits, std::chrono::microseconds limit, int* code);

// recv/send of up to `size` bytes; *count is what was moved. Reading 0
// bytes from a non-empty buffer means the end of the stream.
Outcome Receive(Handle socket, char* buffer, size_t size, size_t* count, int* code);
Outcome Send(Handle socket, const char* data, size_t size, size_t* count, int* code);

// The size of send this system's sockets take best, or 0 when the writer's
// own default serves (Conn::PreferredWriteSize).
size_t PreferredSendSize();

// Sends small writes at once instead of holding them for the peer's
// acknowledgement (TCP_NODELAY). Best effort.
void SetNoDelay(Handle socket);

// The local address of a connected socket (its bytes only); false when
// unknown.
bool LocalAddress(Handle socket, Address* out);

// The numeric host and port of an IPv4 or IPv6 address, as the system
// writes them ("127.0.0.1", "fe80::1%2", "25"); false for other families
// (getnameinfo refuses them).
bool NumericHostPort(const Address& address, std::string* host, std::string* port);

// For the system files: the same BSD structures under each system's
// headers, filled and read once here.

// The address bytes in a sockaddr_storage, aligned for the structures
// they hold.
template <typename SockaddrStorage>
SockaddrStorage AlignedAddress(const Address& address) {
  SockaddrStorage ss{};
  std::memcpy(&ss, address.bytes.data(), std::min(address.bytes.size(), sizeof ss));
  return ss;
}

// getaddrinfo hints (addrinfo or ADDRINFOW) for stream addresses of any
// family, in the system's constants.
template <typename AddrInfo>
AddrInfo StreamHints(int any_family, int stream, int tcp, int flags) {
  AddrInfo hints{};
  hints.ai_family = any_family;
  hints.ai_socktype = stream;
  hints.ai_protocol = tcp;
  hints.ai_flags = flags;
  return hints;
}

// Copies the TCP addresses of a getaddrinfo list (addrinfo or ADDRINFOW).
template <typename AddrInfo>
void CopyAddresses(const AddrInfo* list, std::vector<Address>* out) {
  out->clear();
  for (const AddrInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    out->push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                    std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
}

// Fills a sockaddr_un for `path` as a stream address of `family`; false
// when the path and its terminating NUL do not fit.
template <typename SockaddrUn>
bool FillUnixAddress(int family, int stream_type, const std::string& path, Address* out) {
  SockaddrUn sa{};
  sa.sun_family = static_cast<decltype(sa.sun_family)>(family);
  if (path.size() >= sizeof sa.sun_path) return false;
  path.copy(sa.sun_path, path.size());
  *out = {family, stream_type, 0, std::string(reinterpret_cast<const char*>(&sa), sizeof sa)};
  return true;
}

}  // namespace quillrelay::net::sys

#endif  // QUILLRELAY_NET_SOCKET_CALLS_H_
