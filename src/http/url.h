// Web addresses as the HTTPS clients need them: parsed, checked and
// resolved against each other without libcurl or any system call, so that
// every platform's client accepts, refuses and follows the same addresses
// with the same texts.
#ifndef QUILLRELAY_HTTP_URL_H_
#define QUILLRELAY_HTTP_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::http {

// An absolute http or https address, normalised: scheme and host in lower
// case, dot segments removed from the path (RFC 3986 5.2.4), blanks,
// non-ASCII bytes and the printable characters RFC 3986 never allows
// (" < > \ ^ ` { | }) percent-encoded in path and query, the fragment
// dropped. A '%' that starts no escape passes as it came.
struct Url {
  std::string scheme;  // "https" or "http"
  // A name, an IPv4 literal, or an IPv6 literal without its brackets; names
  // keep non-ASCII bytes as sent (IDN is the transport's business).
  std::string host;
  std::string zone;   // of an IPv6 literal ("eth0" from "[fe80::1%25eth0]"); "" when none
  int port = -1;      // as written, leading zeros dropped; -1 when absent or empty
  std::string path;   // at least "/"
  std::string query;  // without its "?"; "" when absent or empty

  // `port`, else 443 for https and 80 for http.
  int PortOrDefault() const;
  // path, then "?" and the query when there is one: what a request names.
  std::string RequestTarget() const;
  // The address as text: "https://[::1]:8443/a?b". An explicit port stays,
  // even the default one.
  std::string ToString() const;
};

// Parses an absolute address. Failures carry the cause alone, in libcurl's
// words:
//   no scheme, or one RFC 3986 cannot read: "Bad scheme";
//   any scheme but http and https: "Unsupported URL scheme";
//   the scheme not followed by "//":
//     "Unsupported number of slashes following scheme";
//   user name or password before the host:
//     "Credentials was passed in the URL when prohibited";
//   no host: "No host part in the URL";
//   a port that is not all digits or above 65535, or anything but a port
//     after an IPv6 literal:
//     "Port number was not a decimal number between 0 and 65535";
//   a host byte outside letters, digits, "-._~", '%' escapes of those and
//     non-ASCII: "Bad hostname";
//   a bracketed literal that is not IPv6 (RFC 3986 3.2.2) with an optional
//     zone (RFC 6874): "Bad IPv6 address";
//   a control byte or blank in path, query or fragment: "Bad path",
//     "Bad query", "Bad fragment".
Error ParseUrl(std::string_view text, Url* url);

// Resolves `reference`, as a redirect's Location carries it, against `base`
// (RFC 3986 5.2). Servers send raw blanks and non-ASCII bytes there, so the
// reference may hold them: they are percent-encoded as browsers do (a blank
// as %20, in the query too). A reference with a scheme is parsed as
// ParseUrl does; control bytes in it still fail.
Error ResolveReference(const Url& base, std::string_view reference, Url* target);

// The same over text: `base` is parsed with ParseUrl first, `out` receives
// the target's ToString(). Fails with the cause alone, as ParseUrl does.
Error ResolveReference(const std::string& base, const std::string& location, std::string* out);

}  // namespace quillrelay::http

#endif  // QUILLRELAY_HTTP_URL_H_
