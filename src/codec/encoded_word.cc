/*
 * Converts header text to RFC 2047 encoded words and back. EncodeHeaderText leaves text alone
 * unless NeedsWordEncoding says otherwise, and EncodeWords hands the text to QEncode or BEncode.
 * Both open each word with OpenWord and split only between whole characters measured by
 * CharLength, keeping each word's text within kMaxWordText. DecodeEncodedWord checks the
 * "=?charset?e?text?=" shape and decodes the bytes with Base64Decode or QDecode. It then converts
 * them to UTF-8 from one of three charsets, leaving anything it cannot read as written.
 */
#include "codec/encoded_word.h"

#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/utf8.h"
#include "codec/base64.h"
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
  // A zero length counts as one byte, so the loops that add this length to their index always move
  // forward.
  return n == 0 ? 1 : n;
}

// Space counts as plain: it takes one character of the word and is written as "_".
bool QPlain(unsigned char c) { return c >= ' ' && c <= '~' && c != '=' && c != '?' && c != '_'; }

void OpenWord(std::string_view charset, char letter, std::string* out) {
  *out += "=?";
  *out += charset;
  *out += '?';
  *out += letter;
  *out += '?';
}

void QEncode(std::string_view charset, std::string_view text, std::string* out) {
  OpenWord(charset, 'q', out);
  size_t word_len = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // A byte that is not plain brings its whole character with it, each byte becoming "=XX"; é (C3
    // A9) gives char_len 2 and enc_len 6.
    size_t char_len = QPlain(c) ? 1 : CharLength(text.substr(i));
    size_t enc_len = QPlain(c) ? 1 : 3 * char_len;
    // With 57 "a" and then é, 57 + 6 = 63 fits exactly; with 62 "a", 68 > 63 opens a new word
    // before é.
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

void BEncode(std::string_view charset, std::string_view text, std::string* out) {
  OpenWord(charset, 'b', out);
  // Base64 size of the whole text: 45 bytes give 60 characters and one word, while 48 give 64 and
  // must be split.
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
    // A piece is closed before a character that would pass 45 bytes; 50 é (100 bytes) split into
    // 44, 44 and 12.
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
  // An empty text never gets here, because the check above already wrote it as one empty word.
  AppendBase64(text.substr(start), out);
  *out += "?=";
}

// RFC 2047 4.2: "_" is a space, "=XX" a byte (lower-case hex digits are
// seen in the wild and taken too); other printable ASCII stands for itself.
bool QDecode(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out->push_back(' ');
    } else if (c == '=') {
      // Fewer than two characters after "=" (e.g. "a=C") make the word malformed.
      if (i + 2 >= text.size()) return false;
      int hi = HexDigitValue(text[i + 1]), lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\t' || c == '\r' || c == '\n') {
      out->push_back(c);
    } else {
      // Other control bytes and non-ASCII bytes reject the word, which is then kept as written.
      return false;
    }
  }
  return true;
}

}  // namespace

bool NeedsWordEncoding(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Tab is the only control byte that stays unencoded; 0x7F and bytes of 0x80 and above always
    // need encoding.
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

std::string EncodeHeaderText(WordEncoding encoding, std::string_view charset,
                             std::string_view text) {
  if (!NeedsWordEncoding(text)) return std::string(text);
  return EncodeWords(encoding, charset, text);
}

std::string EncodeWords(WordEncoding encoding, std::string_view charset, std::string_view text) {
  std::string out;
  if (encoding == WordEncoding::kQ) {
    QEncode(charset, text, &out);
  } else {
    BEncode(charset, text, &out);
  }
  return out;
}

Error DecodeEncodedWord(std::string_view word, std::string* out, bool* encoded) {
  *encoded = false;
  // *out holds the word from the start, so every early return leaves it as written.
  out->assign(word);
  size_t marks = 0;
  // The two delimiters hold two "?" and the separators two more, so a "?" inside the text rejects
  // the word.
  for (char c : word) marks += c == '?';
  if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=" ||
      marks != 4) {
    return Error();
  }
  std::string_view inner = word.substr(2, word.size() - 4);
  // With exactly four marks and both delimiters checked, inner holds exactly two "?", so both
  // finds succeed.
  size_t q1 = inner.find('?');
  size_t q2 = inner.find('?', q1 + 1);
  std::string_view charset = inner.substr(0, q1);
  std::string_view encoding = inner.substr(q1 + 1, q2 - q1 - 1);
  std::string_view text = inner.substr(q2 + 1);
  if (charset.empty() || encoding.size() != 1) return Error();
  std::string bytes;
  bool decoded = false;
  // RFC 2047 4.1: standard Base64, padding required.
  if (encoding[0] == 'B' || encoding[0] == 'b') {
    decoded = Base64Decode(text, &bytes).ok();
  }
  if (encoding[0] == 'Q' || encoding[0] == 'q') decoded = QDecode(text, &bytes);
  // An encoding letter other than B or Q also lands here with decoded still false.
  if (!decoded) return Error();

  // Charset labels compare case-insensitively (RFC 2047 2).
  std::string result;
  if (EqualsUnderCaseFolding(charset, "utf-8")) {
    result = std::move(bytes);
  } else if (EqualsUnderCaseFolding(charset, "iso-8859-1")) {
    // Each ISO-8859-1 byte is its own code point; 0xE9 becomes C3 A9.
    for (char c : bytes) AppendUtf8(static_cast<unsigned char>(c), &result);
  } else if (EqualsUnderCaseFolding(charset, "us-ascii")) {
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        // US-ASCII has no byte of 0x80 or above, so such a byte becomes U+FFFD.
        AppendUtf8(0xFFFD, &result);
      } else {
        result.push_back(c);
      }
    }
  } else {
    return Error::Fail("charset not supported: " + Quote(AsciiLower(charset)));
  }
  *out = std::move(result);
  *encoded = true;
  return Error();
}

}  // namespace quillrelay::codec
