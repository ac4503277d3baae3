/*
 * Checks BodyCodingOf against a table of header values, and ReplyBody against a table of bodies.
 * Each body is fed whole and in 3-byte pieces. The tests compare the error text, check that the
 * kept text never passes the bound, and compare the decoded text on success. They also check that
 * a failure stays final. The gzip inputs are made by zlib itself through Gzip, so the reader is
 * tested against an independent writer.
 */
#include "http/https_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace quillrelay::http {
namespace {

// `data` as one gzip member, written by zlib (window bits 31).
std::string Gzip(const std::string& data) {
  z_stream z = {};
  // Window bits 31 is 15 plus 16, which makes zlib write a gzip header and trailer rather than a
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case output size, and the extra slack lets a single Z_FINISH call
  // complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  EXPECT_EQ(deflateEnd(&z), Z_OK);
  return out;
}

TEST(BodyCodingOfTest, Table) {
  struct Case {
    const char* content_encoding;
    BodyCoding want;
  };
  // Blanks, case, empty members and "identity" are all ignored. Only a single gzip or x-gzip with
  // nothing else gives kGzip, and any repeat or other name gives kUnsupported.
  const Case cases[] = {
      {"", BodyCoding::kIdentity},
      {"identity", BodyCoding::kIdentity},
      {" IDENTITY ,\t", BodyCoding::kIdentity},
      {",", BodyCoding::kIdentity},
      {"gzip", BodyCoding::kGzip},
      {"GZIP", BodyCoding::kGzip},
      {"GZip", BodyCoding::kGzip},
      {"x-gzip", BodyCoding::kGzip},
      {"X-Gzip", BodyCoding::kGzip},
      {" gzip\t", BodyCoding::kGzip},
      {"identity, gzip", BodyCoding::kGzip},
      {"gzip, identity", BodyCoding::kGzip},
      {"gzip,,", BodyCoding::kGzip},
      {"gzip, gzip", BodyCoding::kUnsupported},
      {"gzip, x-gzip", BodyCoding::kUnsupported},
      {"br", BodyCoding::kUnsupported},
      {"deflate", BodyCoding::kUnsupported},
      {"compress", BodyCoding::kUnsupported},
      {"zstd", BodyCoding::kUnsupported},
      {"gzip, br", BodyCoding::kUnsupported},
      {"br, gzip", BodyCoding::kUnsupported},
      {"gzipx", BodyCoding::kUnsupported},
      {"g zip", BodyCoding::kUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_encoding);
    EXPECT_EQ(BodyCodingOf(c.content_encoding), c.want);
  }
}

TEST(ReplyBodyTest, Table) {
  const std::string kJson = R"({"access_token":"tok-1","expires_in":3600})";
  const std::string gz = Gzip(kJson);
  std::string bad_crc = gz;
  // The last 8 bytes of a gzip member are its CRC-32 then its input size. Flipping one bit of the
  // CRC's first byte leaves the data inflatable but fails the check.
  bad_crc[gz.size() - 8] = static_cast<char>(bad_crc[gz.size() - 8] ^ 0x40);
  // The decoded size, used for the cases exactly at the bound and one byte under it.
  const size_t n = kJson.size();

  struct Case {
    const char* name;
    std::string content_encoding;
    std::string raw;
    size_t max_bytes;
    std::string want_error;
    std::string want_text;  // when want_error is empty
  };
  // A body under "identity" is handed over as it arrived, even when it is gzip. Cutting at 15
  // bytes keeps the 10-byte gzip header and ends inside the deflate data.
  const Case cases[] = {
      {"no coding", "", kJson, 1 << 20, "", kJson},
      {"identity", "identity", kJson, 1 << 20, "", kJson},
      {"identity, not decoded though it is gzip", "identity", gz, 1 << 20, "", gz},
      {"gzip", "gzip", gz, 1 << 20, "", kJson},
      {"gzip in upper case", "GZIP", gz, 1 << 20, "", kJson},
      {"x-gzip", "x-gzip", gz, 1 << 20, "", kJson},
      {"gzip after identity", "identity, gzip", gz, 1 << 20, "", kJson},
      {"empty body, gzip", "gzip", "", 1 << 20, "", ""},
      {"empty body, unsupported coding", "br", "", 1 << 20, "", ""},
      {"brotli", "br", "\x1b\x03", 1 << 20, "unsupported Content-Encoding \"br\"", ""},
      {"deflate", "deflate", kJson, 1 << 20, "unsupported Content-Encoding \"deflate\"", ""},
      {"gzip twice", "gzip, gzip", gz, 1 << 20, "unsupported Content-Encoding \"gzip, gzip\"", ""},
      {"gzip then brotli", "gzip,br", gz, 1 << 20, "unsupported Content-Encoding \"gzip,br\"", ""},
      {"quoted coding name", "x\"y", "a", 1 << 20, "unsupported Content-Encoding \"x\\\"y\"", ""},
      {"raw at the bound", "", kJson, n, "", kJson},
      {"raw over the bound", "", kJson, n - 1, "body exceeds " + std::to_string(n - 1) + " bytes",
       ""},
      {"gzip at the bound once decoded", "gzip", gz, n, "", kJson},
      {"gzip over the bound once decoded", "gzip", gz, n - 1,
       "body exceeds " + std::to_string(n - 1) + " bytes", ""},
      {"gzip cut short", "gzip", gz.substr(0, gz.size() - 5), 1 << 20,
       "gzip: unexpected end of compressed data", ""},
      {"gzip cut in its deflate data", "gzip", gz.substr(0, 15), 1 << 20,
       "gzip: unexpected end of compressed data", ""},
      {"gzip with a wrong CRC", "gzip", bad_crc, 1 << 20, "gzip: checksum mismatch", ""},
      {"gzip with trailing bytes", "gzip", gz + "\n", 1 << 20,
       "gzip: trailing data after the compressed stream", ""},
      {"not gzip at all", "gzip", kJson, 1 << 20, "gzip: invalid header", ""},
  };
  for (const Case& c : cases) {
    // A piece one byte longer than the body sends it in one Append. Pieces of 3 split the header,
    // the deflate data and the trailer across calls. An empty body makes no Append at all, only
    // Finish.
    for (size_t piece : {c.raw.size() + 1, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      ReplyBody body(c.content_encoding, c.max_bytes);
      Error err;
      for (size_t at = 0; at < c.raw.size() && err.ok(); at += piece) {
        err = body.Append(std::string_view(c.raw).substr(at, piece));
      }
      // Finish runs only after every Append succeeded, so err holds whichever step failed first.
      if (err.ok()) err = body.Finish();
      EXPECT_EQ(err.text(), c.want_error);
      // This also holds on failure: a gzip body past the bound must stop inflating rather than
      // keep the extra bytes.
      EXPECT_LE(body.text().size(), c.max_bytes);
      if (c.want_error.empty()) {
        EXPECT_TRUE(err.ok());
        EXPECT_EQ(body.text(), c.want_text);
      } else {
        // Final: the next bytes are refused with the same text.
        EXPECT_EQ(body.Append("x").text(), c.want_error);
        // Finish returns the kept failure too, instead of checking the gzip stream again.
        EXPECT_EQ(body.Finish().text(), c.want_error);
      }
    }
  }
}

}  // namespace
}  // namespace quillrelay::http
