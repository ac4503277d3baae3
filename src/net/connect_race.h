// Connecting to one of a host's addresses the way a dual-stack client does
// (RFC 6555; RFC 8305 section 5), so that a family whose route drops every
// packet costs a short delay instead of the whole connect limit. Private to
// the net room: DialTcp and DialUnix use it over the system's calls, the
// tests over a script.
#ifndef QUILLRELAY_NET_CONNECT_RACE_H_
#define QUILLRELAY_NET_CONNECT_RACE_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/net.h"
#include "net/socket_calls.h"

namespace quillrelay::net {

// What the race needs of the system and of time: socket_calls.h and the
// steady clock in production (SystemConnectCalls), a script in tests.
class ConnectCalls {
 public:
  virtual ~ConnectCalls() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual bool OpenSocket(const sys::Address& to, sys::Handle* out, int* code) = 0;
  virtual sys::Outcome StartConnect(sys::Handle socket, const sys::Address& to, bool* retry_shortly,
                                    int* code) = 0;
  // As sys::WaitConnects, except that `waits` may be empty: then it only
  // lets `limit` pass.
  virtual bool WaitConnects(std::vector<sys::ConnectWait>* waits, std::chrono::microseconds limit,
                            int* code) = 0;
  virtual void CloseSocket(sys::Handle socket) = 0;
  // The system's text for an error code (os::SystemErrorText).
  virtual std::string ErrorText(int code) = 0;
};

// The system's calls and clock; lives as long as the process.
ConnectCalls& SystemConnectCalls();

// The least time one address is given while others of its family wait.
constexpr std::chrono::seconds kLeastAttemptTime(2);

// Connects to one of `addresses` (not empty) within `deadline`, keeping
// their order. The first address's family is the primary, every other
// address the fallback; each family tries its addresses one after another,
// each with the time left divided by the addresses left in that family
// (never under kLeastAttemptTime, never past `deadline`). The fallback
// starts kFallbackDelay (net.h) after the primary, or as soon as every primary
// address has failed. The first connect to finish wins; every other socket
// is closed at once. One wait covers all pending connects.
//
// On success *socket is connected (non-blocking) and *chosen indexes its
// address. On failure *chosen indexes the address whose cause is returned:
// if time ran out, the attempt that was still pending (or untried) then,
// the primary family's before the fallback's; else the primary family's
// first failure. The cause is "socket: <system text>", "connect: <system
// text>" or "i/o timeout" (also for an address whose share ran out).
Error ConnectRace(const std::vector<sys::Address>& addresses, Deadline deadline,
                  ConnectCalls& calls, sys::Handle* socket, size_t* chosen);

}  // namespace quillrelay::net

#endif  // QUILLRELAY_NET_CONNECT_RACE_H_
