// The body of an HTTPS reply as the clients hand it to their callers: its
// content coding undone and its size bounded. No system call, no library
// but zlib (through codec/gzip.h): every platform's client reads bodies
// through it, so all accept and refuse the same bodies with the same texts.
#ifndef QUILLRELAY_HTTP_HTTPS_BODY_H_
#define QUILLRELAY_HTTP_HTTPS_BODY_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "codec/gzip.h"

namespace quillrelay::http {

// How a body is read, from the reply's Content-Encoding field values (all of
// them, joined with ", "; "" when there is none). The value is a list of
// codings in the order they were applied (RFC 9110 8.4); names are compared
// without regard to ASCII case, blanks around them and empty members are
// dropped, and so is "identity", which names no coding.
//   nothing left: the body is taken as it arrives;
//   exactly "gzip" or its old alias "x-gzip" (RFC 9110 8.4.1.3): gzip;
//   anything else ("br", "deflate", "gzip, gzip", ...): unsupported. The
//     client offers only gzip, and a body in another coding cannot be read
//     as what the service meant; it is refused rather than handed over
//     still encoded.
enum class BodyCoding { kIdentity, kGzip, kUnsupported };
BodyCoding BodyCodingOf(std::string_view content_encoding);

class ReplyBody {
 public:
  // `content_encoding` as for BodyCodingOf; `max_bytes` bounds the body
  // after decoding.
  ReplyBody(std::string_view content_encoding, size_t max_bytes);

  // Takes the next bytes as they arrived. Failures, each final (later
  // calls return it again and add nothing):
  //   more than `max_bytes` bytes, decoded or not:
  //     "body exceeds <max_bytes> bytes"; a gzip body stops being inflated
  //     at the first byte past the bound;
  //   any byte under an unsupported coding:
  //     "unsupported Content-Encoding <value quoted as Quote() does>";
  //   gzip's own failures, as codec::GzipReader words them.
  Error Append(std::string_view raw);

  // After the last byte: fails with the gzip reader's "gzip: unexpected end
  // of compressed data" when a gzip body stopped inside its stream, else
  // as Append last did. An empty body is empty in every coding.
  Error Finish();

  // What has been read, decoded; on failure what was read before it.
  std::string& text() { return text_; }

 private:
  Error Fail(std::string text);

  const BodyCoding coding_;
  const std::string content_encoding_;
  const size_t max_bytes_;
  std::unique_ptr<codec::GzipReader> gzip_;  // with kGzip only
  std::string text_;
  Error failure_;
};

}  // namespace quillrelay::http

#endif  // QUILLRELAY_HTTP_HTTPS_BODY_H_
