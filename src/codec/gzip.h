// A gzip reader (RFC 1952) fed in pieces of any size, for HTTP replies sent
// with "Content-Encoding: gzip". zlib inflates the deflate data (RFC 1951);
// the member's header and trailer are read here. Bounded: it never hands
// out more than its limit and stops inflating as soon as the limit is
// passed, so a small input that would inflate to gigabytes costs no memory.
#ifndef QUILLRELAY_CODEC_GZIP_H_
#define QUILLRELAY_CODEC_GZIP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

#include "base/error.h"

namespace quillrelay::codec {

// The zlib functions the reader calls, handed to it rather than linked:
// where zlib is a shared library, only a run that meets a gzip body opens it
// (http::LoadZlib).
struct Zlib {
  decltype(&::inflateInit2_) inflate_init2 = nullptr;
  decltype(&::inflate) inflate = nullptr;
  decltype(&::inflateEnd) inflate_end = nullptr;
  decltype(&::crc32_z) crc32_z = nullptr;
  decltype(&::zError) error_text = nullptr;
};

// Reads exactly one gzip member. Failures, each final (every later Feed and
// Finish returns the same error and hands out nothing more):
//   "gzip: invalid header": not gzip (wrong magic bytes), a compression
//     method other than deflate, reserved flag bits set, or a header CRC
//     that does not match;
//   "gzip: invalid compressed data: <zlib's reason>" ("invalid block type",
//     "invalid distance too far back", ...);
//   "gzip: checksum mismatch": the trailer's CRC-32 is not that of the
//     decoded data;
//   "gzip: length mismatch": the trailer's ISIZE is not the decoded size
//     modulo 2^32;
//   "gzip: trailing data after the compressed stream": any byte after the
//     member's trailer, a second member included;
//   "gzip: unexpected end of compressed data" (Finish): the input stopped
//     anywhere inside the member, trailer included;
//   "gzip: decoded data exceeds <limit> bytes": more than `limit` bytes
//     decoded; exceeded_limit() then tells it from the others.
// No input at all is no member at all: Finish accepts it as empty, as an
// empty HTTP body carries nothing to decode.
class GzipReader {
 public:
  // `limit`: the most decoded bytes handed out, over all Feed calls.
  // `zlib` must stay valid for the reader's life.
  GzipReader(size_t limit, const Zlib& zlib);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Takes the next piece of the gzip stream and appends what it decodes to
  // *out. Decoded bytes before a failure stay appended; past the limit only
  // those up to it are.
  Error Feed(std::string_view in, std::string* out);

  // Says that the input has ended; fails unless a whole member was read.
  Error Finish();

  // Whether the failure was the decoded data passing `limit`.
  bool exceeded_limit() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillrelay::codec

#endif  // QUILLRELAY_CODEC_GZIP_H_
