#include "base/error.h"

#include "base/ascii.h"
#include "base/unicode_print.h"
#include "base/utf8.h"

namespace quillrelay {

Error Wrap(std::string_view context, const Error& inner) {
  if (inner.ok()) return inner;
  std::string text(context);
  text += ": ";
  text += inner.text();
  return Error::Fail(std::move(text));
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t n;
    char32_t r = DecodeUtf8(text.substr(i), &n);
    if (r == 0xFFFD && n == 1 &&
        static_cast<unsigned char>(text[i]) >= 0x80) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kLowerHexDigits[c >> 4]);
      out.push_back(kLowerHexDigits[c & 0xF]);
      ++i;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintableRune(r)) {
      AppendUtf8(r, &out);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(kLowerHexDigits[r >> 4]);
      out.push_back(kLowerHexDigits[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kLowerHexDigits[(r >> shift) & 0xF]);
      }
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) {
        out.push_back(kLowerHexDigits[(r >> shift) & 0xF]);
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quillrelay
