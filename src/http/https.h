// The HTTPS client: one GET with its redirects, proxy taken from the
// environment (http/https_proxy.h), gzip replies decoded (http/https_body.h). libcurl
// (https_curl.cc) and WinHTTP (https_winhttp.cc) stay behind this header.
#ifndef QUILLRELAY_HTTP_HTTPS_H_
#define QUILLRELAY_HTTP_HTTPS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/https_proxy.h"
#include "http/url.h"  // ResolveReference, for following Location

namespace quillrelay::http {

struct HttpsSettings {
  ProxyEnvironment proxy;
  std::string user_agent;
  long connect_timeout_ms = 30000;  // TCP set-up (and everything to TLS)
  long tls_handshake_timeout_ms = 10000;
  long keepalive_seconds = 30;
  long overall_timeout_ms = 60000;  // all requests and the body together
  size_t max_body_bytes = 1 << 20;  // after gzip decoding
};

// The defaults, with the proxy read from the environment.
HttpsSettings DefaultHttpsSettings();

struct HttpsReply {
  int status = 0;
  std::string body;  // decoded; what was read when body_error is set
  // Set when the final reply's headers arrived but its body could not be
  // read to its end ("transfer closed with 12 bytes remaining to read",
  // "body exceeds 1048576 bytes", a time limit) or could not be decoded
  // (ReplyBody's texts: "gzip: checksum mismatch", "unsupported
  // Content-Encoding \"br\"", ...): the caller decides how a broken body is
  // reported.
  Error body_error;
};

// GETs `url` (https only) and follows replies 301, 302, 303, 307 and 308
// that carry a Location, with GET, sending at most 10 requests; any other
// reply, or a redirect without Location, is final whatever its status.
// TLS 1.2 or 1.3, the server verified against the trust setup
// (tls/trust.h; on Windows the system's certificate store), HTTP/2
// offered by ALPN where the system can, "Accept-Encoding: gzip", no
// cookies. The final reply's body is read by ReplyBody with its
// Content-Encoding and max_body_bytes. Failures before the final reply's
// headers:
//   an address that cannot be parsed: "parse \"<url>\": <cause>";
//   transport (resolution, connection, proxy, TLS, time limit):
//     "Get \"<address>\": <cause>", the address of the request that failed;
//   the 10th reply a redirect again:
//     "Get \"<its Location>\": stopped after 10 redirects".
// Addresses are quoted as Quote() does.
Error HttpsGet(const std::string& url, const HttpsSettings& settings, HttpsReply* reply);

}  // namespace quillrelay::http

#endif  // QUILLRELAY_HTTP_HTTPS_H_
