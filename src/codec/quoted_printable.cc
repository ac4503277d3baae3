#include "codec/quoted_printable.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"

namespace quillrelay::codec {
namespace {

// RFC 2045 6.7 rule 5: at most 76 characters per line, and a soft break
// needs one of them for its "=", so 75 are left for text.
constexpr int kLineText = 75;
// The most that one input byte can add: a held blank resolved (soft break
// and "=XX") plus the byte itself (soft break and "=XX").
constexpr size_t kMaxPerByte = 12;
// The most that one pass of the encoding loop adds: a soft break and a
// full line of text.
constexpr size_t kMaxPerStep = 3 + kLineText + kMaxPerByte;

// Ordered so that "not a line break" is cls <= kBlank.
enum Class : unsigned char { kLiteral, kEncode, kBlank, kCr, kLf };

constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '!' && c <= '~' && c != '=') {
      t[c] = kLiteral;
    } else if (c == ' ' || c == '\t') {
      t[c] = kBlank;
    } else if (c == '\r') {
      t[c] = kCr;
    } else if (c == '\n') {
      t[c] = kLf;
    } else {
      t[c] = kEncode;
    }
  }
  return t;
}
constexpr std::array<unsigned char, 256> kClass = MakeClasses();

constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kClass[c] == kLiteral || kClass[c] == kBlank;
  return t;
}
// Bytes copied as they are inside a run (a blank only provisionally).
constexpr std::array<bool, 256> kPlain = MakePlain();

}  // namespace

QuotedPrintableEncoder::QuotedPrintableEncoder(ByteSink& out)
    : out_(out), buffer_(new char[kBlockSize]) {}

void QuotedPrintableEncoder::SoftBreak() {
  std::memcpy(buffer_.get() + used_, "=\r\n", 3);
  used_ += 3;
  column_ = 0;
}

void QuotedPrintableEncoder::Literal(unsigned char c) {
  if (column_ == kLineText) SoftBreak();
  buffer_[used_++] = static_cast<char>(c);
  ++column_;
}

void QuotedPrintableEncoder::Encoded(unsigned char c) {
  if (column_ > kLineText - 3) SoftBreak();
  char* p = buffer_.get() + used_;
  p[0] = '=';
  p[1] = kUpperHexDigits[c >> 4];
  p[2] = kUpperHexDigits[c & 15];
  used_ += 3;
  column_ += 3;
}

Error QuotedPrintableEncoder::Flush() {
  if (used_ == 0 || error_.failed()) return error_;
  error_ = out_.Write(std::string_view(buffer_.get(), used_));
  used_ = 0;
  return error_;
}

Error QuotedPrintableEncoder::Write(std::string_view text) {
  if (error_.failed()) return error_;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  if (p == end) return Error();
  if (held_blank_ >= 0) {
    // A blank that ended the previous piece: its form depends on this byte.
    if (used_ + kMaxPerByte > kBlockSize && Flush().failed()) return error_;
    auto blank = static_cast<unsigned char>(held_blank_);
    held_blank_ = -1;
    if (kClass[*p] == kCr || kClass[*p] == kLf) {
      Encoded(blank);
    } else {
      Literal(blank);
    }
  }
  // The loop works on locals (output position, column) so they stay in
  // registers; the members are brought up to date at every flush and at
  // the end.
  char* const base = buffer_.get();
  char* const limit = base + kBlockSize - kMaxPerStep;
  char* o = base + used_;
  int column = column_;
  bool after_cr = after_cr_;
  while (p < end) {
    if (o > limit) {
      used_ = static_cast<size_t>(o - base);
      if (Flush().failed()) return error_;
      o = base;
    }
    if (kPlain[*p]) {
      // A run of characters that stay as they are, up to the end of the
      // output line: scan it, then copy it in one go.
      if (column == kLineText) {
        std::memcpy(o, "=\r\n", 3);
        o += 3;
        column = 0;
      }
      size_t room = std::min(static_cast<size_t>(kLineText - column), static_cast<size_t>(end - p));
      size_t n = 0;
      while (n < room && kPlain[p[n]]) ++n;
      // RFC 2045 6.7 rule 3: white space may not end an encoded line. A
      // blank before a line break is left to the encoding below, and one
      // that ends the piece waits for what follows it.
      if (kClass[p[n - 1]] == kBlank && (p + n == end || kClass[p[n]] >= kCr)) {
        --n;
      }
      if (n > 0) {
        std::memcpy(o, p, n);
        o += n;
        p += n;
        column += static_cast<int>(n);
        after_cr = false;
        continue;
      }
    }
    unsigned char c = *p;
    unsigned char cls = kClass[c];
    switch (cls) {
      case kBlank:
        if (p + 1 == end) {
          // The piece ends here: decide when the next byte (or Close) comes.
          held_blank_ = c;
          after_cr = false;
          break;
        }
        [[fallthrough]];  // a line break follows: encode it
      case kEncode:
        if (column > kLineText - 3) {
          std::memcpy(o, "=\r\n", 3);
          o += 3;
          column = 0;
        }
        o[0] = '=';
        o[1] = kUpperHexDigits[c >> 4];
        o[2] = kUpperHexDigits[c & 15];
        o += 3;
        column += 3;
        after_cr = false;
        break;
      case kCr:
        std::memcpy(o, "\r\n", 2);
        o += 2;
        column = 0;
        after_cr = true;
        break;
      default:  // kLf; the LF of a CR LF pair was written with the CR
        if (!after_cr) {
          std::memcpy(o, "\r\n", 2);
          o += 2;
          column = 0;
        }
        after_cr = false;
        break;
    }
    ++p;
  }
  used_ = static_cast<size_t>(o - base);
  column_ = column;
  after_cr_ = after_cr;
  return Error();
}

Error QuotedPrintableEncoder::Close() {
  if (error_.failed()) return error_;
  if (held_blank_ >= 0) {
    // The text ended on a blank: encode it like one before a line break.
    if (used_ + kMaxPerByte > kBlockSize && Flush().failed()) return error_;
    Encoded(static_cast<unsigned char>(held_blank_));
    held_blank_ = -1;
  }
  return Flush();
}

std::string EncodeQuotedPrintable(std::string_view text) {
  StringSink sink;
  QuotedPrintableEncoder encoder(sink);
  // A StringSink cannot fail.
  (void)encoder.Write(text);
  (void)encoder.Close();
  return sink.data();
}

}  // namespace quillrelay::codec
