#include "codec/percent.h"

#include "base/ascii.h"

namespace quillrelay::codec {
namespace {

// RFC 3986 2.3: the unreserved set. Spelled out rather than taken from
// <cctype>, whose answers follow the C locale.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kUpperHexDigits[c >> 4]);
    out.push_back(kUpperHexDigits[c & 0x0F]);
  }
  return out;
}

}  // namespace quillrelay::codec
