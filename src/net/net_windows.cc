// The socket calls on Windows: Winsock 2, select(), GetAddrInfoW.
// First: windows.h without min() and max() macros, before winsock2.h
// brings it in its own way.
#include "os/win32_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <afunix.h>

#include <climits>

#include "net/socket_calls.h"
#include "os/system_error.h"
#include "os/utf16_windows.h"

namespace quillrelay::net::sys {
namespace {

SOCKET Sock(Handle socket) { return static_cast<SOCKET>(socket); }

// recv and send count in int.
int Clamp(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// select() rather than WSAPoll: older Windows 10 releases never report a
// failed connect through WSAPoll, and the wait would last the whole
// deadline. select's first argument is ignored on Windows, and FD_SETSIZE
// limits the count of sockets, not their value. SO_RCVTIMEO/SO_SNDTIMEO
// are no substitute: after such a time-out Winsock leaves the socket in an
// undefined state.
timeval SelectLimit(std::chrono::microseconds limit) {
  return timeval{static_cast<long>(limit.count() / 1'000'000),
                 static_cast<long>(limit.count() % 1'000'000)};
}

}  // namespace

// Winsock must be started once before any other call. It is never cleaned
// up: the process ends soon after its one session, and the system releases
// everything then.
int StartSockets() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

// GetAddrInfoExW's own time-out would need overlapped calls; the core
// bounds the wait instead.
Error Resolve(const std::string& host, int port, bool literal_only, std::vector<Address>* out) {
  // The wide call: the ANSI getaddrinfo would pass a non-ASCII name
  // through the code page and lose it.
  const ADDRINFOW hints = StreamHints<ADDRINFOW>(
      AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, AI_NUMERICSERV | (literal_only ? AI_NUMERICHOST : 0));
  ADDRINFOW* found = nullptr;
  int rc =
      ::GetAddrInfoW(os::Utf8ToWide(host).c_str(), std::to_wstring(port).c_str(), &hints, &found);
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return Error::Fail("no such host");
  if (rc != 0) return Error::Fail(os::SystemErrorText(rc));
  CopyAddresses(found, out);
  ::FreeAddrInfoW(found);
  return Error();
}

// AF_UNIX exists from Windows 10 1803 on; an older system refuses the
// socket with WSAEAFNOSUPPORT, which the error text then names. The path
// in sun_path is UTF-8, as here.
bool UnixAddress(const std::string& path, Address* out) {
  return FillUnixAddress<sockaddr_un>(AF_UNIX, SOCK_STREAM, path, out);
}

// WSA_FLAG_NO_HANDLE_INHERIT is the counterpart of SOCK_CLOEXEC.
bool OpenSocket(const Address& to, Handle* out, int* code) {
  SOCKET s = ::WSASocketW(to.family, to.type, to.protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *code = ::WSAGetLastError();
    return false;
  }
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    *code = ::WSAGetLastError();
    ::closesocket(s);
    return false;
  }
  *out = static_cast<Handle>(s);
  return true;
}

void CloseSocket(Handle socket) { ::closesocket(Sock(socket)); }

Outcome StartConnect(Handle socket, const Address& to, bool*, int* code) {
  const SOCKADDR_STORAGE ss = AlignedAddress<SOCKADDR_STORAGE>(to);
  if (::connect(Sock(socket), reinterpret_cast<const sockaddr*>(&ss),
                static_cast<int>(to.bytes.size())) == 0) {
    return Outcome::kDone;
  }
  *code = ::WSAGetLastError();
  return *code == WSAEWOULDBLOCK ? Outcome::kWouldBlock : Outcome::kFailed;
}

Ready WaitOnce(Handle socket, Want want, std::chrono::microseconds limit, int* code) {
  const SOCKET s = Sock(socket);
  fd_set io;
  FD_ZERO(&io);
  FD_SET(s, &io);
  timeval limit_time = SelectLimit(limit);
  int r = ::select(0, want == Want::kRead ? &io : nullptr, want == Want::kRead ? nullptr : &io,
                   nullptr, limit.count() < 0 ? nullptr : &limit_time);
  if (r == SOCKET_ERROR) {
    *code = ::WSAGetLastError();
    return Ready::kFailed;
  }
  return r == 0 ? Ready::kNotYet : Ready::kReady;
}

// Winsock reports a failed connect in the exception set, not as writable.
// The exception set only for connects: out-of-band data would mark it too
// and keep a reader spinning.
bool WaitConnects(std::vector<ConnectWait>* waits, std::chrono::microseconds limit, int* code) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (const ConnectWait& w : *waits) {
    FD_SET(Sock(w.socket), &writable);
    FD_SET(Sock(w.socket), &failed);
  }
  timeval limit_time = SelectLimit(limit);
  int r = ::select(0, nullptr, &writable, &failed, limit.count() < 0 ? nullptr : &limit_time);
  if (r == SOCKET_ERROR) {
    *code = ::WSAGetLastError();
    return false;
  }
  for (ConnectWait& w : *waits) {
    const SOCKET s = Sock(w.socket);
    w.ready = Ready::kNotYet;
    if (FD_ISSET(s, &failed)) {
      int so_error = 0;
      int size = sizeof so_error;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &size) != 0) {
        so_error = ::WSAGetLastError();
      }
      w.ready = Ready::kFailed;
      w.code = so_error;
    } else if (FD_ISSET(s, &writable)) {
      w.ready = Ready::kReady;
    }
  }
  return true;
}

Outcome Receive(Handle socket, char* buffer, size_t size, size_t* count, int* code) {
  int n = ::recv(Sock(socket), buffer, Clamp(size), 0);
  if (n >= 0) {
    *count = static_cast<size_t>(n);
    return Outcome::kDone;
  }
  *code = ::WSAGetLastError();
  return *code == WSAEWOULDBLOCK ? Outcome::kWouldBlock : Outcome::kFailed;
}

// No SIGPIPE on Windows: a vanished peer gives an error code.
Outcome Send(Handle socket, const char* data, size_t size, size_t* count, int* code) {
  int n = ::send(Sock(socket), data, Clamp(size), 0);
  if (n >= 0) {
    *count = static_cast<size_t>(n);
    return Outcome::kDone;
  }
  *code = ::WSAGetLastError();
  return *code == WSAEWOULDBLOCK ? Outcome::kWouldBlock : Outcome::kFailed;
}

// Each send and each ReadFile is a trip through the system's socket and
// file layers with a fixed cost of its own (under Wine, round trips to its
// server as well), so a large attachment goes out in few, large sends: with
// 1 MiB writes instead of 82 KiB, the data of a 100 MiB message took less
// than half the time under Wine (bench/wine_data_path.sh).
size_t PreferredSendSize() { return 1024 * 1024; }

void SetNoDelay(Handle socket) {
  BOOL one = TRUE;
  ::setsockopt(Sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

bool LocalAddress(Handle socket, Address* out) {
  SOCKADDR_STORAGE ss{};
  int len = sizeof ss;
  if (::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  out->bytes.assign(reinterpret_cast<const char*>(&ss), static_cast<size_t>(len));
  return true;
}

bool NumericHostPort(const Address& address, std::string* host, std::string* port) {
  const SOCKADDR_STORAGE ss = AlignedAddress<SOCKADDR_STORAGE>(address);
  wchar_t host_text[NI_MAXHOST] = {};
  wchar_t port_text[NI_MAXSERV] = {};
  if (::GetNameInfoW(reinterpret_cast<const sockaddr*>(&ss), static_cast<int>(address.bytes.size()),
                     host_text, NI_MAXHOST, port_text, NI_MAXSERV,
                     NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  *host = os::WideToUtf8(host_text);
  *port = os::WideToUtf8(port_text);
  return true;
}

}  // namespace quillrelay::net::sys
