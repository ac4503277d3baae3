// ASCII-only text rules for protocol tokens (header names, content
// codings, file extensions, ports): letter case, blanks, hex digits and
// decimal numbers. Locale-free, so that a run's outcome never depends on the
// caller's locale.
#ifndef QUILLRELAY_BASE_ASCII_H_
#define QUILLRELAY_BASE_ASCII_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillrelay {

[[nodiscard]] constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[nodiscard]] constexpr char AsciiLowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with its ASCII letters in lower case; other bytes as they are.
[[nodiscard]] inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

// The same for a decoded code point: only A to Z change.
[[nodiscard]] constexpr char32_t AsciiLowerCodePoint(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

[[nodiscard]] constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  }
  return true;
}

[[nodiscard]] constexpr char AsciiUpperChar(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The first position at or after `from` where `needle` occurs in
// `haystack`, letter case ignored; npos when there is none. An empty needle
// occurs everywhere. The first character is looked for with find (memchr),
// in both cases for a letter, so that text without it is skipped at that
// speed.
[[nodiscard]] constexpr size_t FindIgnoreCase(std::string_view haystack, std::string_view needle,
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

// `s` without the characters of `blanks` at its start, its end, or both.
// Each caller names its own blanks: the formats differ on whether a tab, a
// CR or an LF counts as one.
[[nodiscard]] constexpr std::string_view TrimLeft(std::string_view s, std::string_view blanks) {
  const size_t start = s.find_first_not_of(blanks);
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

[[nodiscard]] constexpr std::string_view TrimRight(std::string_view s, std::string_view blanks) {
  const size_t last = s.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

[[nodiscard]] constexpr std::string_view Trim(std::string_view s, std::string_view blanks) {
  return TrimRight(TrimLeft(s, blanks), blanks);
}

// Which letters count as hex digits: either case (what readers of other
// programs' text take), or upper case only (what a checker of our own
// output, which writes upper case, insists on).
enum class HexCase { kEither, kUpperOnly };

// The value (0 to 15) of `c` as a hex digit, or -1 when it is none.
[[nodiscard]] constexpr int HexDigitValue(char c, HexCase letters = HexCase::kEither) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f' && letters == HexCase::kEither) return c - 'a' + 10;
  return -1;
}

[[nodiscard]] constexpr bool IsAsciiHexDigit(char c) { return HexDigitValue(c) >= 0; }

// The digits that write a value of 0 to 15. URI and MIME escapes ("%2F",
// "=3D") are upper case, as their RFCs recommend; quoted error texts and
// boundaries made of random bytes are lower case.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

constexpr size_t kAnyLength = std::string_view::npos;

// `text` read as a decimal number: one or more ASCII digits and nothing
// else (no sign, blank or prefix), worth at most `max`; nullopt otherwise.
// A text longer than `max_digits` fails even when its value would fit, so
// leading zeros count against it; with kAnyLength any number of them pass.
// The check comes before each step, so no length of text overflows.
[[nodiscard]] constexpr std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max,
                                                             size_t max_digits = kAnyLength) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quillrelay

#endif  // QUILLRELAY_BASE_ASCII_H_
