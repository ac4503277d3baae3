// The rule for a peer's text in an error, stated for the fuzz targets that
// see one: what reaches the run log and a terminal carries no control of
// the peer's, and no more of its text than the cap.
#ifndef QUILLRELAY_FUZZ_PEER_TEXT_CHECK_H_
#define QUILLRELAY_FUZZ_PEER_TEXT_CHECK_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"
#include "fuzz_check.h"

// What a terminal or viewer acts on: C0 (LF aside when the text keeps its
// lines), DEL, C1, the bidirectional formatting characters, U+2028, U+2029.
inline bool ActsOnScreen(char32_t r, bool keep_line_feeds) {
  if (r == '\n') return !keep_line_feeds;
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0x2028 || r == 0x2029;
}

// `text` holds no control: every character decodes to one that does not
// act on a screen, and no stray byte is a C1 byte.
inline void CheckNoControls(std::string_view text, bool keep_line_feeds) {
  for (size_t i = 0; i < text.size();) {
    size_t n;
    const char32_t r = quillrelay::DecodeUtf8(text.substr(i), &n);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (r == 0xFFFD && n == 1 && c >= 0x80) {
      Check(c >= 0xA0);
    } else {
      Check(!ActsOnScreen(r, keep_line_feeds));
    }
    i += n;
  }
}

// The escape for one character, written here from its definition:
// \a \b \t \n \v \f \r by name, other code points below 0x80 as \xNN,
// the rest as \uNNNN (all of the characters above lie below U+10000).
inline std::string EscapeOf(char32_t r) {
  switch (r) {
    case 7:
      return "\\a";
    case 8:
      return "\\b";
    case 9:
      return "\\t";
    case 10:
      return "\\n";
    case 11:
      return "\\v";
    case 12:
      return "\\f";
    case 13:
      return "\\r";
    default:
      break;
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, r < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(r));
  return buffer;
}

// `shown` is exactly `text` as ShowPeerText (or ShowPeerLines) shows it
// with `limit`: character by character the same bytes, or the escape where
// the character acts on a screen or is a stray C1 byte; cut only before a
// character that would take it past `limit`, and then followed by the
// count of the bytes left out.
inline void CheckShownExactly(std::string_view text, std::string_view shown, bool keep_line_feeds,
                              size_t limit) {
  size_t at = 0;  // in `shown`
  for (size_t i = 0; i < text.size();) {
    size_t n;
    const char32_t r = quillrelay::DecodeUtf8(text.substr(i), &n);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string piece;
    if (r == 0xFFFD && n == 1 && c >= 0x80) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      piece = c <= 0x9F ? std::string(buffer) : std::string(1, text[i]);
    } else {
      piece = ActsOnScreen(r, keep_line_feeds) ? EscapeOf(r) : std::string(text.substr(i, n));
    }
    if (at + piece.size() > limit) {
      Check(shown.substr(at) == "[... " + std::to_string(text.size() - i) + " bytes cut]");
      return;
    }
    Check(shown.substr(at, piece.size()) == piece);
    at += piece.size();
    i += n;
  }
  Check(at == shown.size());
}

#endif  // QUILLRELAY_FUZZ_PEER_TEXT_CHECK_H_
