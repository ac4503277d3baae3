#include "base/error.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "base/unicode_print.h"
#include "base/utf8.h"

namespace quillrelay {
namespace {

void AppendHexByte(unsigned char c, std::string* out) {
  *out += "\\x";
  out->push_back(kLowerHexDigits[c >> 4]);
  out->push_back(kLowerHexDigits[c & 0xF]);
}

// The escape for a character that is not shown as itself.
void AppendEscape(char32_t r, std::string* out) {
  switch (r) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    AppendHexByte(static_cast<unsigned char>(r), out);
  } else if (r < 0x10000) {
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out->push_back(kLowerHexDigits[(r >> shift) & 0xF]);
  } else {
    *out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4)
      out->push_back(kLowerHexDigits[(r >> shift) & 0xF]);
  }
}

// Appends `text` one character at a time, as `show` writes each: the
// character's bytes, its code point (U+FFFD for a byte that starts no valid
// UTF-8 sequence, then `invalid` is set and the piece is that one byte).
// Stops before the character that would take what it appended past
// `limit`; returns how many bytes of `text` it left out.
template <typename Show>
size_t AppendShown(std::string_view text, size_t limit, Show show, std::string* out) {
  const size_t start = out->size();
  std::string piece;
  size_t i = 0;
  while (i < text.size()) {
    size_t n;
    const char32_t r = DecodeUtf8(text.substr(i), &n);
    const bool invalid = r == 0xFFFD && n == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
    piece.clear();
    show(text.substr(i, n), r, invalid, &piece);
    if (out->size() - start + piece.size() > limit) return text.size() - i;
    *out += piece;
    i += n;
  }
  return 0;
}

void AppendCutMark(size_t left_out, std::string* out) {
  if (left_out == 0) return;
  *out += "[... ";
  *out += std::to_string(left_out);
  *out += " bytes cut]";
}

// What rearranges a line on screen rather than adding to it: the
// bidirectional formatting characters of Unicode's UAX #9 (section 2) and
// the line and paragraph separators that some viewers break lines at.
bool ReordersOrBreaks(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0x2028 || r == 0x2029;
}

std::string ShowPeer(std::string_view text, size_t limit, bool keep_line_feeds) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  const size_t left_out = AppendShown(
      text, limit,
      [keep_line_feeds](std::string_view bytes, char32_t r, bool invalid, std::string* piece) {
        if (invalid) {
          const unsigned char c = static_cast<unsigned char>(bytes[0]);
          // Raw C1 bytes are controls to a terminal set to ISO 8859; the
          // other stray bytes are text in every 8-bit code page.
          if (c <= 0x9F) {
            AppendHexByte(c, piece);
          } else {
            *piece += bytes;
          }
          return;
        }
        const bool control = (r < 0x20 && !(keep_line_feeds && r == '\n')) || r == 0x7F ||
                             (r >= 0x80 && r <= 0x9F) || ReordersOrBreaks(r);
        if (control) {
          AppendEscape(r, piece);
        } else {
          *piece += bytes;
        }
      },
      &out);
  AppendCutMark(left_out, &out);
  return out;
}

}  // namespace

Error Wrap(std::string_view context, const Error& inner) {
  if (inner.ok()) return inner;
  std::string text(context);
  text += ": ";
  text += inner.text();
  return Error::Fail(std::move(text));
}

std::string Quote(std::string_view text, size_t limit) {
  std::string out = "\"";
  const size_t left_out = AppendShown(
      text, limit,
      [](std::string_view bytes, char32_t r, bool invalid, std::string* piece) {
        if (invalid) {
          AppendHexByte(static_cast<unsigned char>(bytes[0]), piece);
        } else if (r == '"' || r == '\\') {
          piece->push_back('\\');
          piece->push_back(static_cast<char>(r));
        } else if (IsPrintableRune(r)) {
          *piece += bytes;
        } else {
          AppendEscape(r, piece);
        }
      },
      &out);
  out.push_back('"');
  AppendCutMark(left_out, &out);
  return out;
}

std::string ShowPeerText(std::string_view text, size_t limit) {
  return ShowPeer(text, limit, false);
}

std::string ShowPeerLines(std::string_view text, size_t limit) {
  return ShowPeer(text, limit, true);
}

}  // namespace quillrelay
