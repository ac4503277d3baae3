#include "tls/cert_name.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "net/ip_literal.h"

namespace quillrelay::tls {
namespace {

// What a wildcard may stand for: one host-name label, letters, digits and
// hyphens only (so it never spans two labels).
bool IsLabelChar(char c) { return IsAsciiDigit(c) || IsAsciiLetter(c) || c == '-'; }

// "example.com." names the same host as "example.com" (an absolute name).
std::string_view WithoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// What a DNS entry may hold: printable ASCII without space. A NUL, a
// space, a control or an 8-bit byte never belongs in a host name; refusing
// the whole entry keeps a name like "localhost\0.evil.example" from
// passing for "localhost" wherever some decoder cuts it at the NUL.
bool IsPrintableName(std::string_view entry) {
  return std::all_of(entry.begin(), entry.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7e;
  });
}

// One DNS entry (or common name) against a host name without trailing dot.
// Only ASCII letters fold (RFC 4343); a host name with any other byte
// finds no entry, since an entry holds printable ASCII alone.
bool DnsEntryMatches(std::string_view entry, std::string_view host) {
  entry = WithoutTrailingDot(entry);
  if (entry.empty() || !IsPrintableName(entry)) return false;
  if (entry.find('*') == std::string_view::npos) return EqualsIgnoreCase(entry, host);

  // RFC 6125 section 6.4.3, narrowed as OpenSSL narrows it: "*" only as the
  // whole leftmost label, and at least two labels after it, so that
  // "*.com" cannot cover a whole top-level domain.
  if (entry.size() < 2 || entry[0] != '*' || entry[1] != '.') return false;
  const std::string_view suffix = entry.substr(1);  // ".example.com"
  if (suffix.find('*') != std::string_view::npos) return false;
  if (std::count(suffix.begin(), suffix.end(), '.') < 2) return false;
  if (suffix.find("..") != std::string_view::npos) return false;
  if (host.size() <= suffix.size()) return false;  // the apex, or shorter
  const std::string_view label = host.substr(0, host.size() - suffix.size());
  if (!EqualsIgnoreCase(host.substr(label.size()), suffix)) return false;
  return std::all_of(label.begin(), label.end(), IsLabelChar);
}

}  // namespace

bool CertificateMatchesName(const CertificateNames& names, std::string_view server_name) {
  // Only a literal every resolver reads the same way is checked as an
  // address; "127.1" or "010.0.0.1" may be dialled as one, but the
  // certificate must then name the text as written.
  std::string address;
  if (net::ParseHostIpLiteral(server_name, &address)) {
    return std::find(names.ip_addresses.begin(), names.ip_addresses.end(), address) !=
           names.ip_addresses.end();
  }
  const std::string_view host = WithoutTrailingDot(server_name);
  if (host.empty()) return false;
  // The subject's common name is a fallback for certificates that carry
  // no DNS entry at all; one DNS entry, matching or not, rules it out.
  const std::vector<std::string>& candidates =
      names.dns_names.empty() ? names.common_names : names.dns_names;
  for (const std::string& entry : candidates) {
    if (DnsEntryMatches(entry, host)) return true;
  }
  return false;
}

std::string ServerNameIndication(std::string_view server_name) {
  // RFC 6066 section 3: the name goes without a trailing dot, and
  // "Literal IPv4 and IPv6 addresses are not permitted in "HostName"",
  // whether or not the text had a dot after one.
  std::string address;
  if (net::ParseHostIpLiteral(server_name, &address)) return std::string();
  const std::string_view host = WithoutTrailingDot(server_name);
  if (net::ParseHostIpLiteral(host, &address)) return std::string();
  return std::string(host);
}

}  // namespace quillrelay::tls
