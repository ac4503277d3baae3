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

// Whether `needle` occurs in `haystack`, letter case ignored; an empty
// needle occurs everywhere.
constexpr bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  // Most positions fail on their first character; only those that match it
  // are compared further.
  const char first = AsciiLowerChar(needle[0]);
  const std::string_view rest = needle.substr(1);
  const size_t last = haystack.size() - needle.size();
  for (size_t at = 0; at <= last; ++at) {
    if (AsciiLowerChar(haystack[at]) == first &&
        EqualsIgnoreCase(haystack.substr(at + 1, rest.size()), rest)) {
      return true;
    }
  }
  return false;
}

}  // namespace quillrelay

#endif  // QUILLRELAY_ASCII_H_
