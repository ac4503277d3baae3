// The parts of the WinHTTP client that decide texts and settings, apart from
// the WinHTTP calls, so that tests can hand them the notifications and flags
// that Wine never gives (certificate faults it reports without flags, a
// handshake that stalls). Private to https_winhttp*.cc.
#ifndef QUILLRELAY_HTTP_HTTPS_WINHTTP_H_
#define QUILLRELAY_HTTP_HTTPS_WINHTTP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::http {

// The proxy server as WinHTTP's proxy list takes it, "host:port" or
// "[v6]:port", from the proxy address the environment names
// ("http://proxy.example:3128", "proxy.example:3128", "[::1]:8080").
// Without a port, 1080, as on Linux. WinHTTP reaches a proxy in plain HTTP
// only. Fails with the cause alone:
//   a scheme other than http: "proxy: scheme \"<scheme>\" is not supported";
//   what ParseUrl refuses: "proxy: <its cause>" (never the address itself,
//   which may carry a password).
Error WinHttpProxyServer(std::string_view proxy, std::string* server);

// Where a request stood when WinHTTP gave up waiting, from its status
// notifications: before the TCP connection (to the service or the proxy)
// was up; between that and sending the request (the proxy's tunnel and the
// TLS handshake); after it.
enum class RequestStage { kConnecting, kHandshake, kExchange };

// How long the caller waits for a request in `stage`, entered at
// `stage_started_ms`: until the stage's own limit (connect, handshake) runs
// out or the exchange ends at `exchange_end_ms`, whichever comes first
// (times in SteadyNowMs). `stage_limit` tells whether the stage's limit is
// the one that ends it; the exchange stage has the exchange's end alone.
struct StageWait {
  int64_t end_ms = 0;
  bool stage_limit = false;
};
StageWait StageWaitEnd(RequestStage stage, int64_t stage_started_ms, int64_t exchange_end_ms,
                       int64_t connect_timeout_ms, int64_t handshake_timeout_ms);

// The cause for ERROR_WINHTTP_TIMEOUT. `stage_limit` tells whether the
// stage's own limit (connect, handshake) was the one set, rather than the
// shorter remainder of the exchange's time. Worded as the Linux build
// words each limit:
//   connecting: "Connection timed out after <elapsed_ms> milliseconds";
//   handshake: "TLS handshake timeout";
//   otherwise: "Operation timed out after <elapsed_ms> milliseconds with
//     <received> bytes received".
std::string TimeoutCause(RequestStage stage, bool stage_limit, int64_t elapsed_ms,
                         uint64_t received);

// The cause for a server certificate the system refused, from the
// WINHTTP_CALLBACK_STATUS_FLAG_* bits of its secure-failure notification,
// in the Linux build's words, the first fault in the order OpenSSL checks
// (trust, purpose, name, validity); "" when the flags name no certificate
// fault (the system's text for the error code is used then).
std::string CertificateFailureCause(unsigned long flags, std::string_view host);

// "transfer closed with <missing> bytes remaining to read" when a body
// ended before its Content-Length; "" when it did not.
std::string ShortBodyCause(std::optional<uint64_t> content_length, uint64_t received);

}  // namespace quillrelay::http

#endif  // QUILLRELAY_HTTP_HTTPS_WINHTTP_H_
