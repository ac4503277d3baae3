// ASCII-only case handling for protocol tokens (header names, content
// codings, file extensions): locale-free, so that a run's outcome never
// depends on the caller's locale.
#ifndef QUILLRELAY_BASE_ASCII_H_
#define QUILLRELAY_BASE_ASCII_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillrelay {

constexpr char AsciiLowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with its ASCII letters in lower case; other bytes as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  }
  return true;
}

constexpr char AsciiUpperChar(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The first position at or after `from` where `needle` occurs in
// `haystack`, letter case ignored; npos when there is none. An empty needle
// occurs everywhere. The first character is looked for with find (memchr),
// in both cases for a letter, so that text without it is skipped at that
// speed.
constexpr size_t FindIgnoreCase(std::string_view haystack, std::string_view needle,
                                size_t from = 0) {
  constexpr size_t kNone = std::string_view::npos;
  if (from > haystack.size()) return kNone;
  if (needle.empty()) return from;
  const char lower = AsciiLowerChar(needle[0]);
  const char upper = AsciiUpperChar(needle[0]);
  size_t next_lower = haystack.find(lower, from);
  size_t next_upper = upper == lower ? kNone : haystack.find(upper, from);
  for (;;) {
    const size_t at = next_lower < next_upper ? next_lower : next_upper;
    if (at == kNone || needle.size() > haystack.size() - at) return kNone;
    if (EqualsIgnoreCase(haystack.substr(at, needle.size()), needle)) return at;
    if (at == next_lower) {
      next_lower = haystack.find(lower, at + 1);
    } else {
      next_upper = haystack.find(upper, at + 1);
    }
  }
}

}  // namespace quillrelay

#endif  // QUILLRELAY_BASE_ASCII_H_
