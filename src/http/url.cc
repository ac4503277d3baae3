#include "http/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "net/ip_literal.h"

namespace quillrelay::http {
namespace {

// libcurl's texts for the same faults: the curl-based client reported
// these before this parser existed, and scripts may match them.
constexpr char kBadScheme[] = "Bad scheme";
constexpr char kUnsupportedScheme[] = "Unsupported URL scheme";
constexpr char kBadSlashes[] = "Unsupported number of slashes following scheme";
constexpr char kCredentials[] = "Credentials was passed in the URL when prohibited";
constexpr char kNoHost[] = "No host part in the URL";
constexpr char kBadPort[] = "Port number was not a decimal number between 0 and 65535";
constexpr char kBadHostname[] = "Bad hostname";
constexpr char kBadIpv6[] = "Bad IPv6 address";
constexpr char kBadPath[] = "Bad path";
constexpr char kBadQuery[] = "Bad query";
constexpr char kBadFragment[] = "Bad fragment";

// RFC 3986 2.3.
bool IsUnreserved(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986 3.1: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view s) {
  if (s.empty() || !IsAsciiLetter(s[0])) return false;
  for (char c : s) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Copies one of path, query or fragment to `out`, percent-encoding what no
// URI may hold literally. Reserved characters and '%' pass untouched: an
// escape or delimiter the server wrote keeps its meaning. False on a
// control byte, or on a blank when `allow_blanks` is off.
bool EncodeComponent(std::string_view text, bool allow_blanks, std::string* out) {
  static constexpr std::string_view kNeverLiteral = "\"<>\\^`{|}";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(byte) || (c == ' ' && !allow_blanks)) return false;
    if (c == ' ' || byte >= 0x80 || kNeverLiteral.find(c) != std::string_view::npos) {
      *out += '%';
      *out += kUpperHexDigits[byte >> 4];
      *out += kUpperHexDigits[byte & 0xf];
    } else {
      *out += c;
    }
  }
  return true;
}

// All digits, any number of leading zeros, at most 65535; empty means the
// scheme's default, as RFC 3986 3.2.3 allows.
bool ParsePortText(std::string_view text, int* port) {
  if (text.empty()) {
    *port = -1;
    return true;
  }
  const std::optional<uint64_t> value = ParseDecimal(text, 65535);
  if (!value) return false;
  *port = static_cast<int>(*value);
  return true;
}

// "[...]" with what may follow it. RFC 6874 writes the zone as "%25eth0";
// a bare "%eth0" is what people type and libcurl took, so it passes too.
Error ParseBracketedHost(std::string_view authority, Url* url) {
  const size_t close = authority.find(']');
  if (close == std::string_view::npos) return Error::Fail(kBadIpv6);
  std::string_view rest = authority.substr(close + 1);
  if (!rest.empty() && rest[0] != ':') return Error::Fail(kBadPort);
  if (!rest.empty() && !ParsePortText(rest.substr(1), &url->port)) {
    return Error::Fail(kBadPort);
  }
  std::string_view literal = authority.substr(1, close - 1);
  std::string_view zone;
  if (const size_t percent = literal.find('%'); percent != std::string_view::npos) {
    zone = literal.substr(percent + 1);
    literal = literal.substr(0, percent);
    if (zone.size() > 2 && zone.substr(0, 2) == "25") zone.remove_prefix(2);
    if (zone.empty()) return Error::Fail(kBadIpv6);
    for (char c : zone) {
      if (!IsUnreserved(c)) return Error::Fail(kBadIpv6);
    }
  }
  // IPvFuture ("[v1.x]") names no address anyone can connect to. RFC
  // 3986's IPv6address is the text form every reader shares (ip_literal.h).
  std::string address;
  if (!net::ParseIpv6Literal(literal, &address)) return Error::Fail(kBadIpv6);
  url->host = AsciiLower(literal);
  url->zone = std::string(zone);
  return Error();
}

// A registered name or IPv4 literal. Escapes are decoded so that one host
// has one spelling for NO_PROXY and certificate checks; DNS has no use for
// the sub-delims RFC 3986 would allow, so they are refused as libcurl did.
Error ParseNamedHost(std::string_view text, Url* url) {
  if (text.empty()) return Error::Fail(kNoHost);
  std::string host;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsAsciiHexDigit(text[i + 1]) || !IsAsciiHexDigit(text[i + 2])) {
        return Error::Fail(kBadHostname);
      }
      c = static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    }
    if (!IsUnreserved(c) && static_cast<unsigned char>(c) < 0x80) {
      return Error::Fail(kBadHostname);
    }
    host += AsciiLowerChar(c);
  }
  url->host = std::move(host);
  url->zone.clear();
  return Error();
}

// RFC 3986 3.2: authority = [ userinfo "@" ] host [ ":" port ].
Error ParseAuthority(std::string_view authority, Url* url) {
  // RFC 9110 4.2.4: userinfo in an https address is to be treated as an
  // error; following it would also put a password into error texts.
  if (authority.find('@') != std::string_view::npos) return Error::Fail(kCredentials);
  url->port = -1;
  if (!authority.empty() && authority[0] == '[') return ParseBracketedHost(authority, url);
  // A name holds no ':', so the first one starts the port; the port is
  // checked first, as libcurl did ("https://::1/" is a bad port).
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos && !ParsePortText(authority.substr(colon + 1), &url->port)) {
    return Error::Fail(kBadPort);
  }
  return ParseNamedHost(authority.substr(0, colon), url);
}

// The components of an address or relative reference (RFC 3986 4.1), path
// and query already encoded, dot segments still in.
struct Reference {
  std::string scheme;  // lower case; "" for a relative reference
  bool has_authority = false;
  Url authority;  // host, zone and port when has_authority
  std::string path;
  bool has_query = false;
  std::string query;
};

Error SplitReference(std::string_view text, bool need_scheme, bool allow_blanks, Reference* ref) {
  // RFC 3986 4.2: a ':' before any '/', '?' or '#' ends a scheme, provided
  // what precedes it can be one; otherwise the text is a relative path.
  const size_t delimiter = text.find_first_of(":/?#");
  if (delimiter != std::string_view::npos && text[delimiter] == ':' &&
      IsScheme(text.substr(0, delimiter))) {
    ref->scheme = AsciiLower(text.substr(0, delimiter));
    text.remove_prefix(delimiter + 1);
    if (ref->scheme != "https" && ref->scheme != "http") {
      return Error::Fail(kUnsupportedScheme);
    }
    // Strict RFC 3986 5.2.2: "https:g" is no relative reference, and
    // without "//" an http address has no host.
    if (text.substr(0, 2) != "//") return Error::Fail(kBadSlashes);
  } else if (need_scheme) {
    return Error::Fail(kBadScheme);
  }

  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    const size_t end = text.find_first_of("/?#");
    if (Error err = ParseAuthority(text.substr(0, end), &ref->authority); err.failed()) {
      return err;
    }
    ref->has_authority = true;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }

  const size_t path_end = text.find_first_of("?#");
  if (!EncodeComponent(text.substr(0, path_end), allow_blanks, &ref->path)) {
    return Error::Fail(kBadPath);
  }
  text = path_end == std::string_view::npos ? std::string_view() : text.substr(path_end);
  if (!text.empty() && text[0] == '?') {
    const size_t query_end = text.find('#');
    ref->has_query = true;
    const std::string_view query = text.substr(0, query_end).substr(1);
    if (!EncodeComponent(query, allow_blanks, &ref->query)) return Error::Fail(kBadQuery);
    text = query_end == std::string_view::npos ? std::string_view() : text.substr(query_end);
  }
  // The fragment is never sent (RFC 9110 7.1), but a broken one still
  // makes the address broken.
  std::string fragment;
  if (!text.empty() && !EncodeComponent(text.substr(1), allow_blanks, &fragment)) {
    return Error::Fail(kBadFragment);
  }
  return Error();
}

// Drops the last segment of `output` with the '/' before it.
void DropLastSegment(std::string* output) {
  const size_t slash = output->rfind('/');
  output->erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 5.2.4, step by step as written there.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../") {
      input.remove_prefix(3);
      DropLastSegment(&output);
    } else if (input == "/..") {
      input = "/";
      DropLastSegment(&output);
    } else if (input == "." || input == "..") {
      input = std::string_view();
    } else {
      const size_t next = input.find('/', 1);
      output += input.substr(0, next);
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

// RFC 3986 5.2.3, for a base that always has an authority and a path.
std::string Merge(const std::string& base_path, const std::string& ref_path) {
  const size_t slash = base_path.rfind('/');
  if (slash == std::string::npos) return "/" + ref_path;
  return base_path.substr(0, slash + 1) + ref_path;
}

void TakeAuthority(const Url& from, Url* to) {
  to->host = from.host;
  to->zone = from.zone;
  to->port = from.port;
}

// Both http and https count an empty path as "/" (RFC 9110 4.2.3), and
// libcurl dropped an empty query as well.
void Finish(std::string path, std::string query, Url* url) {
  url->path = path.empty() ? "/" : std::move(path);
  url->query = std::move(query);
}

}  // namespace

int Url::PortOrDefault() const {
  if (port >= 0) return port;
  return scheme == "http" ? 80 : 443;
}

std::string Url::RequestTarget() const {
  std::string target = path.empty() ? "/" : path;
  if (!query.empty()) target += "?" + query;
  return target;
}

std::string Url::ToString() const {
  std::string text = scheme + "://";
  if (host.find(':') != std::string::npos) {
    text += "[" + host;
    if (!zone.empty()) text += "%25" + zone;
    text += "]";
  } else {
    text += host;
  }
  if (port >= 0) text += ":" + std::to_string(port);
  return text + RequestTarget();
}

Error ParseUrl(std::string_view text, Url* url) {
  Reference ref;
  if (Error err = SplitReference(text, /*need_scheme=*/true, /*allow_blanks=*/false, &ref);
      err.failed()) {
    return err;
  }
  Url parsed;
  parsed.scheme = ref.scheme;
  TakeAuthority(ref.authority, &parsed);
  Finish(RemoveDotSegments(ref.path), ref.query, &parsed);
  *url = std::move(parsed);
  return Error();
}

Error ResolveReference(const Url& base, std::string_view reference, Url* target) {
  Reference ref;
  if (Error err = SplitReference(reference, /*need_scheme=*/false, /*allow_blanks=*/true, &ref);
      err.failed()) {
    return err;
  }
  // RFC 3986 5.2.2, strict form. `target` may be `base`: the result is
  // built on the side and moved in at the end.
  Url t;
  t.scheme = ref.scheme.empty() ? base.scheme : ref.scheme;
  if (!ref.scheme.empty() || ref.has_authority) {
    TakeAuthority(ref.authority, &t);
    Finish(RemoveDotSegments(ref.path), ref.query, &t);
  } else {
    TakeAuthority(base, &t);
    if (ref.path.empty()) {
      Finish(base.path, ref.has_query ? ref.query : base.query, &t);
    } else if (ref.path[0] == '/') {
      Finish(RemoveDotSegments(ref.path), ref.query, &t);
    } else {
      Finish(RemoveDotSegments(Merge(base.path, ref.path)), ref.query, &t);
    }
  }
  *target = std::move(t);
  return Error();
}

Error ResolveReference(const std::string& base, const std::string& location, std::string* out) {
  Url base_url;
  if (Error err = ParseUrl(base, &base_url); err.failed()) return err;
  Url target;
  if (Error err = ResolveReference(base_url, location, &target); err.failed()) return err;
  *out = target.ToString();
  return Error();
}

}  // namespace quillrelay::http
