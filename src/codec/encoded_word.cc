#include "codec/encoded_word.h"

#include "base/ascii.h"
#include "base/error.h"
#include "base/utf8.h"
#include "codec/base64_stream.h"

namespace quillrelay::codec {
namespace {

// RFC 2047 section 2: an encoded word is at most 75 characters. With the
// five-letter labels used here, "=?UTF-8?q?" and "?=" leave 63 for the text.
constexpr size_t kMaxWordText = 63;
// The most bytes whose Base64 form fits those 63 characters.
constexpr size_t kMaxBase64Bytes = kMaxWordText / 4 * 3;

// Length of the character starting at `s` (1 for a byte that does not start
// valid UTF-8), so that RFC 2047 section 5 rule 3 holds: no character is
// split between two words.
size_t CharLength(std::string_view s) {
  size_t n;
  DecodeUtf8(s, &n);
  return n == 0 ? 1 : n;
}

bool QPlain(unsigned char c) {
  return c >= ' ' && c <= '~' && c != '=' && c != '?' && c != '_';
}

void OpenWord(std::string_view charset, char letter, std::string* out) {
  *out += "=?";
  *out += charset;
  *out += '?';
  *out += letter;
  *out += '?';
}

void QEncode(std::string_view charset, std::string_view text,
             std::string* out) {
  OpenWord(charset, 'q', out);
  size_t word_len = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t char_len = QPlain(c) ? 1 : CharLength(text.substr(i));
    size_t enc_len = QPlain(c) ? 1 : 3 * char_len;
    if (word_len + enc_len > kMaxWordText) {
      *out += "?= ";
      OpenWord(charset, 'q', out);
      word_len = 0;
    }
    for (size_t k = 0; k < char_len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if (b == ' ') {
        // RFC 2047 4.2 rule 2: "_" stands for a space.
        out->push_back('_');
      } else if (QPlain(b)) {
        out->push_back(static_cast<char>(b));
      } else {
        out->push_back('=');
        out->push_back(kUpperHexDigits[b >> 4]);
        out->push_back(kUpperHexDigits[b & 15]);
      }
    }
    word_len += enc_len;
    i += char_len;
  }
  *out += "?=";
}

void BEncode(std::string_view charset, std::string_view text,
             std::string* out) {
  OpenWord(charset, 'b', out);
  if ((text.size() + 2) / 3 * 4 <= kMaxWordText) {
    AppendBase64(text, out);
    *out += "?=";
    return;
  }
  size_t start = 0;
  size_t piece = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t char_len = CharLength(text.substr(i));
    if (piece + char_len > kMaxBase64Bytes) {
      AppendBase64(text.substr(start, i - start), out);
      *out += "?= ";
      OpenWord(charset, 'b', out);
      start = i;
      piece = 0;
    }
    piece += char_len;
    i += char_len;
  }
  AppendBase64(text.substr(start), out);
  *out += "?=";
}

}  // namespace

bool NeedsWordEncoding(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

std::string EncodeHeaderText(WordEncoding encoding, std::string_view charset,
                             std::string_view text) {
  if (!NeedsWordEncoding(text)) return std::string(text);
  return EncodeWords(encoding, charset, text);
}

std::string EncodeWords(WordEncoding encoding, std::string_view charset,
                        std::string_view text) {
  std::string out;
  if (encoding == WordEncoding::kQ) {
    QEncode(charset, text, &out);
  } else {
    BEncode(charset, text, &out);
  }
  return out;
}

}  // namespace quillrelay::codec
