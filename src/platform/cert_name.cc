#include "platform/cert_name.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ascii.h"

namespace quillrelay::platform {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a wildcard may stand for: one host-name label, letters, digits and
// hyphens only (so it never spans two labels).
bool IsLabelChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "example.com." names the same host as "example.com" (an absolute name).
std::string_view WithoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Four decimal numbers of one to three digits, each at most 255.
bool ParseIpv4(std::string_view text, std::string* bytes) {
  std::string out;
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
    if (i < text.size() && IsDigit(text[i])) return false;  // a fourth digit
    out.push_back(static_cast<char>(value));
  }
  if (i != text.size()) return false;
  *bytes = std::move(out);
  return true;
}

// RFC 4291 section 2.2: eight groups of one to four hex digits, one "::"
// standing for one or more zero groups, the last 32 bits optionally as a
// dotted quad.
bool ParseIpv6(std::string_view text, std::string* bytes) {
  std::vector<uint16_t> head, tail;  // groups before and after the "::"
  bool gap = false;
  size_t i = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    gap = true;
    i = 2;
  }
  while (i < text.size()) {
    std::vector<uint16_t>& groups = gap ? tail : head;
    const std::string_view rest = text.substr(i);
    if (rest.find(':') == std::string_view::npos && rest.find('.') != std::string_view::npos) {
      std::string v4;
      if (!ParseIpv4(rest, &v4)) return false;
      const auto* b = reinterpret_cast<const unsigned char*>(v4.data());
      groups.push_back(static_cast<uint16_t>(b[0] << 8 | b[1]));
      groups.push_back(static_cast<uint16_t>(b[2] << 8 | b[3]));
      i = text.size();
      break;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size() && HexValue(text[i]) >= 0 && i - start < 4) {
      value = value << 4 | static_cast<unsigned>(HexValue(text[i]));
      ++i;
    }
    if (i == start) return false;
    groups.push_back(static_cast<uint16_t>(value));
    if (i == text.size()) break;
    if (text[i] != ':') return false;  // a fifth hex digit or a stray character
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
    } else if (i == text.size()) {
      return false;  // a single trailing colon
    }
  }
  const size_t count = head.size() + tail.size();
  if (gap ? count > 7 : count != 8) return false;
  std::vector<uint16_t> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  std::string out;
  for (uint16_t g : all) {
    out.push_back(static_cast<char>(g >> 8));
    out.push_back(static_cast<char>(g & 0xff));
  }
  *bytes = std::move(out);
  return true;
}

// One DNS entry (or common name) against a host name without trailing dot.
// Only ASCII letters fold: certificate names are IA5 text, and a byte above
// 0x7f in a host name has no case we could know about.
bool DnsEntryMatches(std::string_view entry, std::string_view host) {
  entry = WithoutTrailingDot(entry);
  if (entry.empty() || entry.find('\0') != std::string_view::npos) return false;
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

bool ParseIpLiteral(std::string_view text, std::string* bytes) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.find(':') != std::string_view::npos) return ParseIpv6(text, bytes);
  return ParseIpv4(text, bytes);
}

bool CertificateMatchesName(const CertificateNames& names, std::string_view server_name) {
  std::string address;
  if (ParseIpLiteral(server_name, &address)) {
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

}  // namespace quillrelay::platform
