#include "net/ip_literal.h"

#include <cstdint>
#include <optional>

#include "base/ascii.h"

namespace quillrelay::net {
namespace {

// One decimal part of an IPv4 address: "0", or one to three digits not
// starting with "0", at most 255. A leading zero is refused rather than
// read as decimal because the system resolvers read it as octal.
bool ParseDecimalPart(std::string_view part, uint8_t* value) {
  if (part.size() > 1 && part[0] == '0') return false;
  const std::optional<uint64_t> v = ParseDecimal(part, 255, 3);
  if (!v) return false;
  *value = static_cast<uint8_t>(*v);
  return true;
}

bool ReadIpv4(std::string_view text, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return false;  // not four parts
    if (!ParseDecimalPart(text.substr(0, dot), &out[i])) return false;
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return true;
}

bool ReadIpv6(std::string_view text, uint8_t out[16]) {
  uint8_t groups[16] = {};
  int count = 0;    // 16-bit groups read
  int gap_at = -1;  // group index where "::" stands
  size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap_at = 0;
    i = 2;
  } else if (text.substr(0, 1) == ":") {
    return false;  // a single leading colon
  }
  while (i < text.size()) {
    if (count == 8) return false;
    const std::string_view rest = text.substr(i);
    const size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    if (part.find('.') != std::string_view::npos) {
      // The last 32 bits in IPv4 form: only at the very end.
      if (colon != std::string_view::npos || count > 6 || !ReadIpv4(part, &groups[count * 2])) {
        return false;
      }
      count += 2;
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    unsigned v = 0;
    for (char c : part) {
      const int d = HexDigitValue(c);
      if (d < 0) return false;
      v = v << 4 | static_cast<unsigned>(d);
    }
    groups[count * 2] = static_cast<uint8_t>(v >> 8);
    groups[count * 2 + 1] = static_cast<uint8_t>(v & 0xff);
    ++count;
    if (colon == std::string_view::npos) break;
    i += colon + 1;
    if (i < text.size() && text[i] == ':') {
      if (gap_at >= 0) return false;  // a second "::"
      gap_at = count;
      ++i;
    } else if (i == text.size()) {
      return false;  // a single trailing colon
    }
  }
  // "::" stands for at least one group (RFC 4291 section 2.2, form 2).
  if (gap_at < 0 ? count != 8 : count > 7) return false;
  for (int k = 0; k < 16; ++k) out[k] = 0;
  const int tail = gap_at < 0 ? 0 : count - gap_at;
  const int head = count - tail;
  for (int k = 0; k < head * 2; ++k) out[k] = groups[k];
  for (int k = 0; k < tail * 2; ++k) out[16 - tail * 2 + k] = groups[head * 2 + k];
  return true;
}

}  // namespace

bool ParseIpv4Literal(std::string_view text, std::string* bytes) {
  uint8_t out[4];
  if (!ReadIpv4(text, out)) return false;
  bytes->assign(reinterpret_cast<const char*>(out), sizeof(out));
  return true;
}

bool ParseIpv6Literal(std::string_view text, std::string* bytes) {
  uint8_t out[16];
  if (!ReadIpv6(text, out)) return false;
  bytes->assign(reinterpret_cast<const char*>(out), sizeof(out));
  return true;
}

bool ParseIpLiteral(std::string_view text, std::string* bytes) {
  if (text.find(':') != std::string_view::npos) return ParseIpv6Literal(text, bytes);
  return ParseIpv4Literal(text, bytes);
}

bool ParseHostIpLiteral(std::string_view text, std::string* bytes) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return ParseIpv6Literal(text.substr(1, text.size() - 2), bytes);
  }
  return ParseIpLiteral(text, bytes);
}

}  // namespace quillrelay::net
