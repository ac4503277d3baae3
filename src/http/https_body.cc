/*
 * Decides from a reply's Content-Encoding value how its body is read, then gathers the body's
 * bytes decoded and bounded. BodyCodingOf splits the value at commas and counts gzip names and
 * other names. The ReplyBody constructor fixes the coding once and, for gzip, loads zlib and
 * builds a GzipReader bounded by max_bytes. Append sends each arrived piece down that coding's
 * path, and Finish checks that a gzip stream was complete. The first failure is kept in failure_
 * and returned by every later Append and Finish, a zlib load failure in the constructor included.
 */
#include "http/https_body.h"

#include <utility>

#include "base/ascii.h"
#include "http/zlib_loader.h"

namespace quillrelay::http {

BodyCoding BodyCodingOf(std::string_view content_encoding) {
  int gzip = 0, other = 0;
  while (!content_encoding.empty()) {
    const size_t comma = content_encoding.find(',');
    const std::string_view coding = Trim(content_encoding.substr(0, comma), " \t");
    // With no comma the whole rest is dropped and the loop ends; otherwise the member and its
    // comma go. For example, "identity, gzip" skips "identity", then trims " gzip" to "gzip",
    // giving kGzip.
    content_encoding.remove_prefix(comma == std::string_view::npos ? content_encoding.size()
                                                                   : comma + 1);
    if (coding.empty() || EqualsIgnoreCase(coding, "identity")) continue;
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) {
      ++gzip;
    } else {
      ++other;
    }
  }
  if (gzip == 0 && other == 0) return BodyCoding::kIdentity;
  // Layered codings, gzip twice included, would each need undoing in turn;
  // the client never offers that.
  return gzip == 1 && other == 0 ? BodyCoding::kGzip : BodyCoding::kUnsupported;
}

ReplyBody::ReplyBody(std::string_view content_encoding, size_t max_bytes)
    : coding_(BodyCodingOf(content_encoding)),
      content_encoding_(content_encoding),
      max_bytes_(max_bytes) {
  if (coding_ != BodyCoding::kGzip) return;
  const codec::Zlib* zlib = nullptr;
  if (Error err = LoadZlib(&zlib); err.failed()) {
    failure_ = Wrap("gzip", err);
    return;
  }
  gzip_ = std::make_unique<codec::GzipReader>(max_bytes, *zlib);
}

Error ReplyBody::Fail(std::string text) {
  failure_ = Error::Fail(std::move(text));
  return failure_;
}

Error ReplyBody::Append(std::string_view raw) {
  if (failure_.failed()) return failure_;
  if (raw.empty()) return Error();
  switch (coding_) {
    case BodyCoding::kIdentity:
      // Compared against the room left rather than summing sizes; text_ never exceeds max_bytes_,
      // so the subtraction cannot wrap. With a bound of 10, 8 bytes held and 3 arriving, 3 > 2
      // fails and nothing of the piece is kept.
      if (raw.size() > max_bytes_ - text_.size()) {
        return Fail("body exceeds " + std::to_string(max_bytes_) + " bytes");
      }
      text_.append(raw);
      return Error();
    case BodyCoding::kGzip:
      if (Error err = gzip_->Feed(raw, &text_); err.failed()) {
        // One bound, one text: the caller need not know that the body
        // was compressed.
        if (gzip_->exceeded_limit()) {
          return Fail("body exceeds " + std::to_string(max_bytes_) + " bytes");
        }
        failure_ = err;
        return err;
      }
      return Error();
    case BodyCoding::kUnsupported:
      break;
  }
  // Reached only under kUnsupported. Because empty pieces return earlier, an empty body in an
  // unsupported coding still succeeds.
  return Fail("unsupported Content-Encoding " + Quote(content_encoding_));
}

Error ReplyBody::Finish() {
  if (failure_.failed()) return failure_;
  if (coding_ != BodyCoding::kGzip) return Error();
  if (Error err = gzip_->Finish(); err.failed()) {
    failure_ = err;
    return err;
  }
  return Error();
}

}  // namespace quillrelay::http
