#include "os/host_name.h"

#include "base/ascii.h"

namespace quillrelay::os {

std::string UsableHostName(std::string_view name) {
  // RFC 1035 section 2.3.4 caps a name at 255 octets on the wire: 253
  // characters once the length bytes and the root are taken off.
  constexpr size_t kMaxName = 253;
  constexpr size_t kMaxLabel = 63;
  if (name.empty() || name.size() > kMaxName) return std::string();
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel) return std::string();
    if (label.front() == '-' || label.back() == '-') return std::string();
    for (char c : label) {
      if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '-') return std::string();
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(name);
}

}  // namespace quillrelay::os
