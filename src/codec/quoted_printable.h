// Quoted-printable (RFC 2045 section 6.7) for text bodies, streamed.
//
// Line breaks in the text (LF, CR or CR LF) become CR LF; "!" to "~" other
// than "=" stay; a space or tab stays unless it is the last byte before a
// line break or of the text, where it is encoded; every other byte is "="
// and two upper-case hexadecimal digits. A soft break ("=" CR LF) keeps every
// line within 76 characters, the "=" included, and never divides an encoded
// byte. Nothing is added after the last byte of the text.
#ifndef QUILLRELAY_CODEC_QUOTED_PRINTABLE_H_
#define QUILLRELAY_CODEC_QUOTED_PRINTABLE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_sink.h"
#include "base/error.h"

namespace quillrelay::codec {

// Encodes the text given in one or more Write calls and passes the result
// to `out` in blocks of up to kBlockSize bytes. `out` must remain live while
// the encoder is in use. The first failure of `out` is returned by that call
// and by every later one.
class QuotedPrintableEncoder {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;

  explicit QuotedPrintableEncoder(ByteSink& out);
  QuotedPrintableEncoder(const QuotedPrintableEncoder&) = delete;
  QuotedPrintableEncoder& operator=(const QuotedPrintableEncoder&) = delete;

  Error Write(std::string_view text);
  // Encodes a space or tab still held back (it ended the text) and passes on
  // what is buffered. Call once, after the last Write.
  Error Close();

 private:
  void Literal(unsigned char c);
  void Encoded(unsigned char c);
  void SoftBreak();
  Error Flush();

  ByteSink& out_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  int column_ = 0;         // characters on the current output line
  int held_blank_ = -1;    // a space or tab whose form depends on what follows
  bool after_cr_ = false;  // an LF right now completes a CR LF pair
  Error error_;
};

// The whole text at once.
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace quillrelay::codec

#endif  // QUILLRELAY_CODEC_QUOTED_PRINTABLE_H_
