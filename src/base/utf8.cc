/*
 * Converts between Unicode code points and UTF-8. AppendUtf8 writes one to four bytes per code
 * point. DecodeUtf8 reads one sequence at a time and reports how many bytes it used.
 * EqualsUnderCaseFolding steps through the text with DecodeUtf8 and matches each decoded character
 * against the next character of the ASCII name.
 */
#include "base/utf8.h"

#include "base/ascii.h"

namespace quillrelay {

void AppendUtf8(char32_t r, std::string* out) {
  // Surrogates and values above U+10FFFF become U+FFFD before encoding, so the output is always
  // well-formed: 0xD800 is written as EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

char32_t DecodeUtf8(std::string_view s, size_t* size) {
  if (s.empty()) {
    *size = 0;
    return 0xFFFD;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  *size = 1;
  if (c0 < 0x80) return c0;
  // RFC 3629: reject overlongs, surrogates and values above U+10FFFF by
  // bounding the second byte per lead byte.
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    // For example, ED A0 80 would decode to U+D800; its second byte A0 is above this bound, so it
    // is refused.
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  // A truncated sequence fails here while *size is still 1, so the caller moves past only the lead
  // byte.
  if (s.size() < need + 1) return 0xFFFD;
  if (b(1) < lo || b(1) > hi) return 0xFFFD;
  for (size_t i = 1; i <= need; ++i) {
    if (i > 1 && (b(i) < 0x80 || b(i) > 0xBF)) return 0xFFFD;
    // Each step shifts in six bits. For C3 A9: r starts as 0x03, then becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    r = (r << 6) | (b(i) & 0x3F);
  }
  *size = need + 1;
  return r;
}

bool EqualsUnderCaseFolding(std::string_view text, std::string_view ascii_name) {
  size_t i = 0;
  for (char n : ascii_name) {
    if (i >= text.size()) return false;
    size_t size;
    const char32_t r = DecodeUtf8(text.substr(i), &size);
    // An invalid byte decodes to U+FFFD with size 1. That value matches no case below, so a bad
    // byte makes the comparison fail.
    i += size;
    const char32_t want = AsciiLowerCodePoint(static_cast<unsigned char>(n));
    if (r < 0x80 && AsciiLowerCodePoint(r) == want) continue;
    if (r == 0x017F && want == 's') continue;
    if (r == 0x212A && want == 'k') continue;
    return false;
  }
  // Every name character has been matched; the text must also be used up, so "utf-8x" against
  // "utf-8" is false.
  return i == text.size();
}

}  // namespace quillrelay
