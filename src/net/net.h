// Stream connections for the SMTP client: TCP to a host and port or a
// Unix-domain socket, every wait bounded by a deadline.
#ifndef QUILLRELAY_NET_NET_H_
#define QUILLRELAY_NET_NET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::net {

using Deadline = std::chrono::steady_clock::time_point;

// No deadline at all.
constexpr Deadline kNoDeadline = Deadline::max();

// How long a dual-stack connect gives the first address's family to
// itself before the other family starts too, as browsers do; the HTTPS
// client hands libcurl the same delay.
constexpr std::chrono::milliseconds kFallbackDelay(300);

// A connected byte stream. Reads and writes give up with an error whose
// text ends in "i/o timeout" once the deadline in force has passed; the
// deadline applies to every later call until it is changed. Errors name the
// operation and the endpoints, e.g. "read tcp 127.0.0.1:5000->127.0.0.1:25:
// i/o timeout". A failed write may have sent part of the data.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to `size` bytes; *got == 0 only at the end of the stream.
  virtual Error Read(char* buffer, size_t size, size_t* got) = 0;
  // Writes all of `data`.
  virtual Error Write(std::string_view data) = 0;
  // Fails only when the connection has been closed.
  virtual Error SetDeadline(Deadline deadline) = 0;
  // The deadline in force (kNoDeadline until one is set), for work that
  // belongs to the stage but waits elsewhere than on the stream, such as
  // the certificate checks of a TLS handshake.
  virtual Deadline deadline() const = 0;
  // Releases the connection; later calls fail. Calling it twice is harmless.
  virtual void Close() = 0;
  // The size of write the connection takes best, as ByteSink's; 0 when
  // it has no preference.
  virtual size_t PreferredWriteSize() const { return 0; }
};

// Connects over TCP to `port` (0..65535) of `host`: a name, an IPv4
// literal or a bracketed IPv6 literal. Name resolution and the connect
// share `deadline`; the resolver's addresses are raced in its order as
// ConnectRace (connect_race.h) describes. The connection has TCP_NODELAY
// set and carries `deadline` until changed. Errors: "dial tcp: address
// <host>:<port>: <why>" (host_port.h), "dial tcp: lookup <name>: <cause>",
// "dial tcp <address>: <cause>" for the address ConnectRace names.
Error DialTcp(const std::string& host, int64_t port, Deadline deadline, std::unique_ptr<Conn>* out);

// Connects to the Unix-domain stream socket at `path` within `deadline`.
Error DialUnix(const std::string& path, Deadline deadline, std::unique_ptr<Conn>* out);

// Tests only: makes every host-name lookup that needs the resolver take at
// least `delay` longer, to show that DialTcp stops waiting at its deadline.
void SetLookupDelayForTesting(std::chrono::milliseconds delay);

}  // namespace quillrelay::net

#endif  // QUILLRELAY_NET_NET_H_
