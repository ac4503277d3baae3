// ASCII-only case handling for protocol tokens (header names, content
// codings, file extensions): locale-free, so that a run's outcome never
// depends on the caller's locale.
#ifndef QUILLRELAY_ASCII_H_
#define QUILLRELAY_ASCII_H_

#include <cstddef>
#include <string_view>

namespace quillrelay {

constexpr char AsciiLowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  }
  return true;
}

}  // namespace quillrelay

#endif  // QUILLRELAY_ASCII_H_
