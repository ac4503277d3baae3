// The proxy decision for the HTTPS client, taken here rather than left to
// libcurl's own reading of the environment, so that the variables and their
// precedence are exactly ours on every platform.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "http/https.h"
#include "http/https_proxy.h"
#include "net/ip_literal.h"

namespace quillrelay::http {
namespace {

using IpBytes = std::array<uint8_t, 16>;

// Prefix lengths and ports are read as at most five digits, leading zeros
// included.
constexpr size_t kMaxDigits = 5;

// An address (ip_literal.h) in the IPv4-mapped IPv6 form, so that
// 1.2.3.4 and ::ffff:1.2.3.4 compare equal.
IpBytes Mapped(const std::string& address) {
  IpBytes ip{};
  if (address.size() == 4) {
    ip[10] = ip[11] = 0xFF;
    for (int i = 0; i < 4; ++i) ip[12 + i] = static_cast<uint8_t>(address[i]);
  } else {
    for (int i = 0; i < 16; ++i) ip[i] = static_cast<uint8_t>(address[i]);
  }
  return ip;
}

// A host or entry that is an address: bare, or IPv6 in brackets.
bool ParseIp(std::string_view s, IpBytes* out) {
  std::string address;
  if (!net::ParseHostIpLiteral(s, &address)) return false;
  *out = Mapped(address);
  return true;
}

bool PrefixMatches(const IpBytes& a, const IpBytes& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    uint8_t mask = static_cast<uint8_t>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// "10.0.0.0/8" or "fd00::/8"; IPv4 prefixes count from the mapped form.
bool CidrContains(std::string_view entry, const std::optional<IpBytes>& host_ip, bool* is_cidr) {
  size_t slash = entry.find('/');
  *is_cidr = false;
  if (slash == std::string_view::npos) return false;
  std::string_view net_text = entry.substr(0, slash);
  bool v4 = net_text.find(':') == std::string_view::npos;
  auto bits = ParseDecimal(entry.substr(slash + 1), v4 ? 32 : 128, kMaxDigits);
  std::string address;
  if (!bits || !(v4 ? net::ParseIpv4Literal(net_text, &address)
                    : net::ParseIpv6Literal(net_text, &address))) {
    return false;
  }
  *is_cidr = true;
  const unsigned prefix = static_cast<unsigned>(*bits) + (v4 ? 96 : 0);
  return host_ip && PrefixMatches(Mapped(address), *host_ip, prefix);
}

// "host:port" and "[v6]:port" into their parts; a text without a port, or
// a bare IPv6 literal, is all host.
void SplitHostPort(std::string_view entry, std::string_view* host, std::string_view* port) {
  *host = entry;
  *port = {};
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    *host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') {
      *port = entry.substr(close + 2);
    }
    return;
  }
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return;  // no port, or an IPv6 literal without brackets
  }
  *host = entry.substr(0, colon);
  *port = entry.substr(colon + 1);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool EntryExempts(std::string_view entry, const std::string& host,
                  const std::optional<IpBytes>& host_ip, int port) {
  if (entry == "*") return true;
  bool is_cidr;
  if (CidrContains(entry, host_ip, &is_cidr)) return true;
  if (is_cidr) return false;

  std::string_view entry_host, entry_port;
  SplitHostPort(entry, &entry_host, &entry_port);
  if (entry_host.empty()) return false;
  if (!entry_port.empty()) {
    auto p = ParseDecimal(entry_port, 65535, kMaxDigits);
    if (!p || static_cast<int>(*p) != port) return false;
  }
  IpBytes entry_ip;
  if (ParseIp(entry_host, &entry_ip)) return host_ip && *host_ip == entry_ip;

  // Domains: "example.com" covers itself and its subdomains; a leading "."
  // (or "*.") restricts the entry to subdomains.
  if (entry_host.substr(0, 2) == "*.") entry_host.remove_prefix(1);
  if (entry_host.front() == '.') return EndsWith(host, entry_host);
  return host == entry_host ||
         (EndsWith(host, entry_host) && host[host.size() - entry_host.size() - 1] == '.');
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment() {
  return SelectProxyEnvironment([](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  });
}

bool NoProxyExempts(std::string_view no_proxy, std::string_view host, int port) {
  std::string lower_host = AsciiLower(host);
  if (lower_host.size() >= 2 && lower_host.front() == '[' && lower_host.back() == ']') {
    lower_host = lower_host.substr(1, lower_host.size() - 2);
  }
  std::optional<IpBytes> host_ip;
  if (IpBytes ip; ParseIp(lower_host, &ip)) host_ip = ip;

  std::string list = AsciiLower(no_proxy);
  std::string_view rest = list;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = Trim(rest.substr(0, comma), " \t");
    if (!entry.empty() && EntryExempts(entry, lower_host, host_ip, port)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

HttpsSettings DefaultHttpsSettings() {
  HttpsSettings s;
  s.proxy = ReadProxyEnvironment();
  return s;
}

std::string ProxyFor(const ProxyEnvironment& env, std::string_view host, int port) {
  if (env.https_proxy.empty() || NoProxyExempts(env.no_proxy, host, port)) return "";
  return env.https_proxy;
}

}  // namespace quillrelay::http
