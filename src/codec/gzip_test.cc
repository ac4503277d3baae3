#include "codec/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillrelay::codec {
namespace {

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// The test links zlib itself (it deflates its fixtures), so the reader is
// handed those functions; how the program opens its own copy is the http
// room's concern and is tested there.
const Zlib& ProgramZlib() {
  static const Zlib kLinked = {&::inflateInit2_, &::inflate, &::inflateEnd, &::crc32_z, &::zError};
  return kLinked;
}

// Optional gzip header fields (RFC 1952 2.3.1) for Compress.
struct HeaderFields {
  std::string extra;
  std::string name;
  std::string comment;
  bool header_crc = false;
};

// One gzip member written by zlib itself (window bits 31: the gzip
// wrapping), so no binary input is kept in the tree. Content may be added
// in pieces, which keeps a 64 MiB input from being held whole.
class Compressor {
 public:
  explicit Compressor(int level = Z_DEFAULT_COMPRESSION, const HeaderFields* fields = nullptr) {
    EXPECT_EQ(deflateInit2(&z_, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (fields != nullptr) {
      // zlib keeps pointers into these until the header is written.
      extra_ = fields->extra;
      name_ = fields->name;
      comment_ = fields->comment;
      header_.extra = extra_.empty() ? Z_NULL : reinterpret_cast<Bytef*>(extra_.data());
      header_.extra_len = static_cast<uInt>(extra_.size());
      header_.name = name_.empty() ? Z_NULL : reinterpret_cast<Bytef*>(name_.data());
      header_.comment = comment_.empty() ? Z_NULL : reinterpret_cast<Bytef*>(comment_.data());
      header_.hcrc = fields->header_crc ? 1 : 0;
      header_.os = 3;
      EXPECT_EQ(deflateSetHeader(&z_, &header_), Z_OK);
    }
  }
  ~Compressor() { deflateEnd(&z_); }

  void Add(std::string_view data) { Run(data, Z_NO_FLUSH); }
  std::string Finish() {
    Run("", Z_FINISH);
    return std::move(out_);
  }

 private:
  void Run(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
      unsigned char buf[4096];
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      ASSERT_NE(rc, Z_STREAM_ERROR);
      out_.append(reinterpret_cast<const char*>(buf), sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }

  z_stream z_ = {};
  gz_header header_ = {};
  std::string extra_, name_, comment_;
  std::string out_;
};

std::string Compress(const std::string& data, int level = Z_DEFAULT_COMPRESSION,
                     const HeaderFields* fields = nullptr) {
  Compressor c(level, fields);
  c.Add(data);
  return c.Finish();
}

struct Outcome {
  std::string out;
  std::string error;  // Feed's first failure, else Finish's; "" when none
  bool exceeded = false;
};

// Feeds `in` to a fresh reader in pieces of `piece` bytes, then finishes.
Outcome Read(const std::string& in, size_t limit = kNoLimit, size_t piece = kNoLimit) {
  GzipReader reader(limit, ProgramZlib());
  Outcome o;
  Error err;
  for (size_t at = 0; at < in.size() && err.ok(); at += piece) {
    err = reader.Feed(std::string_view(in).substr(at, piece), &o.out);
  }
  if (err.ok()) err = reader.Finish();
  o.error = err.text();
  EXPECT_EQ(err.failed(), !o.error.empty());
  o.exceeded = reader.exceeded_limit();
  return o;
}

std::string Flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

std::string Bytes256() {
  std::string s;
  for (int round = 0; round < 8; ++round) {
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>((b * 7 + round) & 0xff));
  }
  return s;
}

const std::string kText =
    "{\"token_type\":\"Bearer\",\"access_token\":\"tok-3f9a1c\",\"expires_in\":3599,"
    "\"scope\":\"https://mail.example.test/.default https://mail.example.test/.default\"}";

const HeaderFields kAllFields = {std::string("ab\0cd", 5) + std::string(300, 'x'), "token.json",
                                 "a comment", true};

TEST(GzipReaderTest, Table) {
  const std::string gz = Compress(kText);
  const std::string gz_fields = Compress(kText, Z_DEFAULT_COMPRESSION, &kAllFields);
  const size_t n = gz.size();
  // Where the optional file name of gz_fields starts: after the fixed
  // header, XLEN and the extra field.
  const size_t name_at = 10 + 2 + kAllFields.extra.size();
  std::string wrong_method = gz;
  wrong_method[2] = 7;
  std::string reserved_flag = gz;
  reserved_flag[3] = static_cast<char>(reserved_flag[3] | 0x20);
  // The header CRC follows the comment and its zero byte.
  const size_t hcrc_at = gz_fields.find(std::string("a comment") + '\0') + 10;
  const std::string header_only = gz.substr(0, 10);
  const std::string kInvalid = "gzip: invalid header";
  const std::string kEnd = "gzip: unexpected end of compressed data";
  const std::string kTrailing = "gzip: trailing data after the compressed stream";

  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want_error;
    std::string want_out;
    bool out_is_prefix;  // out only has to begin want_out (cut in the data)
    bool want_exceeded;
  };
  const Case cases[] = {
      {"single member", gz, kNoLimit, "", kText, false, false},
      {"every optional header field", gz_fields, kNoLimit, "", kText, false, false},
      {"empty content", Compress(""), kNoLimit, "", "", false, false},
      {"stored block", Compress(kText, 0), kNoLimit, "", kText, false, false},
      {"every byte value", Compress(Bytes256(), 9), kNoLimit, "", Bytes256(), false, false},
      {"no input at all", "", kNoLimit, "", "", false, false},
      {"not gzip at all", kText, kNoLimit, kInvalid, "", false, false},
      {"two bytes, not gzip", "{}", kNoLimit, kInvalid, "", false, false},
      {"second magic byte wrong", "\x1f\x8c", kNoLimit, kInvalid, "", false, false},
      {"zlib wrapping instead of gzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8),
       kNoLimit, kInvalid, "", false, false},
      {"method other than deflate", wrong_method, kNoLimit, kInvalid, "", false, false},
      {"reserved flag bit", reserved_flag, kNoLimit, kInvalid, "", false, false},
      {"header CRC wrong", Flip(gz_fields, hcrc_at), kNoLimit, kInvalid, "", false, false},
      {"invalid block type", header_only + "\x07", kNoLimit,
       "gzip: invalid compressed data: invalid block type", "", false, false},
      {"cut after the magic bytes", gz.substr(0, 2), kNoLimit, kEnd, "", false, false},
      {"cut in the fixed header", gz.substr(0, 9), kNoLimit, kEnd, "", false, false},
      {"cut in the extra field", gz_fields.substr(0, 20), kNoLimit, kEnd, "", false, false},
      {"cut in the file name", gz_fields.substr(0, name_at + 3), kNoLimit, kEnd, "", false, false},
      {"cut in the header CRC", gz_fields.substr(0, hcrc_at + 1), kNoLimit, kEnd, "", false, false},
      {"cut right after the header", header_only, kNoLimit, kEnd, "", false, false},
      {"cut early in the deflate data", gz.substr(0, 14), kNoLimit, kEnd, kText, true, false},
      {"cut midway in the deflate data", gz.substr(0, n / 2), kNoLimit, kEnd, kText, true, false},
      {"cut before the trailer", gz.substr(0, n - 8), kNoLimit, kEnd, kText, true, false},
      {"cut after the trailer's CRC", gz.substr(0, n - 4), kNoLimit, kEnd, kText, false, false},
      {"cut one byte short", gz.substr(0, n - 1), kNoLimit, kEnd, kText, false, false},
      {"CRC wrong", Flip(gz, n - 8), kNoLimit, "gzip: checksum mismatch", kText, false, false},
      {"CRC's last byte wrong", Flip(gz, n - 5), kNoLimit, "gzip: checksum mismatch", kText, false,
       false},
      {"ISIZE wrong", Flip(gz, n - 4), kNoLimit, "gzip: length mismatch", kText, false, false},
      {"ISIZE's high byte wrong", Flip(gz, n - 1), kNoLimit, "gzip: length mismatch", kText, false,
       false},
      {"CRC and ISIZE wrong", Flip(Flip(gz, n - 8), n - 4), kNoLimit, "gzip: checksum mismatch",
       kText, false, false},
      {"one trailing byte", gz + "x", kNoLimit, kTrailing, kText, false, false},
      {"a trailing zero byte", gz + std::string(1, '\0'), kNoLimit, kTrailing, kText, false, false},
      {"trailing newline", gz + "\r\n", kNoLimit, kTrailing, kText, false, false},
      {"second member", gz + Compress("more"), kNoLimit, kTrailing, kText, false, false},
      {"limit at the decoded size", gz, kText.size(), "", kText, false, false},
      {"limit one byte below the decoded size", gz, kText.size() - 1,
       "gzip: decoded data exceeds " + std::to_string(kText.size() - 1) + " bytes",
       kText.substr(0, kText.size() - 1), false, true},
      {"limit far below the decoded size", gz, 10, "gzip: decoded data exceeds 10 bytes",
       kText.substr(0, 10), false, true},
      {"limit zero, empty content", Compress(""), 0, "", "", false, false},
      {"limit zero, one byte", Compress("x"), 0, "gzip: decoded data exceeds 0 bytes", "", false,
       true},
  };
  for (const Case& c : cases) {
    for (size_t piece : {kNoLimit, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   (piece == kNoLimit ? std::string("all") : std::to_string(piece)));
      Outcome o = Read(c.in, c.limit, piece);
      EXPECT_EQ(o.error, c.want_error);
      EXPECT_EQ(o.exceeded, c.want_exceeded);
      if (c.out_is_prefix) {
        EXPECT_LE(o.out.size(), c.want_out.size());
        EXPECT_EQ(o.out, c.want_out.substr(0, o.out.size()));
      } else {
        EXPECT_EQ(o.out, c.want_out);
      }
    }
  }
}

// The reader's state crosses piece boundaries anywhere: inside every header
// field, the deflate data and the trailer.
TEST(GzipReaderTest, EverySplitPoint) {
  const std::string gz = Compress(kText, Z_DEFAULT_COMPRESSION, &kAllFields);
  struct Case {
    const char* name;
    std::string in;
    std::string want_error;
  };
  const Case cases[] = {
      {"whole", gz, ""},
      {"CRC wrong", Flip(gz, gz.size() - 6), "gzip: checksum mismatch"},
      {"trailing byte", gz + "!", "gzip: trailing data after the compressed stream"},
      {"cut", gz.substr(0, gz.size() - 3), "gzip: unexpected end of compressed data"},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i <= c.in.size(); ++i) {
      for (size_t j = i; j <= c.in.size(); j += 13) {
        SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(i) + " and " +
                     std::to_string(j));
        GzipReader reader(kNoLimit, ProgramZlib());
        std::string out;
        const std::string_view in = c.in;
        Error err = reader.Feed(in.substr(0, i), &out);
        if (err.ok()) err = reader.Feed(in.substr(i, j - i), &out);
        if (err.ok()) err = reader.Feed(in.substr(j), &out);
        if (err.ok()) err = reader.Finish();
        EXPECT_EQ(err.text(), c.want_error);
        EXPECT_EQ(out, kText.substr(0, out.size()));
        if (c.want_error.empty()) {
          EXPECT_EQ(out, kText);
        }
      }
    }
  }
}

// A failure is final: nothing more is read or handed out after it.
TEST(GzipReaderTest, FailureIsFinal) {
  const std::string gz = Compress(kText);
  GzipReader reader(kNoLimit, ProgramZlib());
  std::string out;
  EXPECT_EQ(reader.Feed("PK\x03\x04", &out).text(), "gzip: invalid header");
  EXPECT_EQ(reader.Feed(gz, &out).text(), "gzip: invalid header");
  EXPECT_EQ(reader.Finish().text(), "gzip: invalid header");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(reader.exceeded_limit());
}

// 64 MiB of zeros compress to about 64 KiB. Fed in 1 KiB pieces, the
// reader must refuse once it has decoded one byte past the limit, a few
// pieces in, not inflate the rest; its output never passes the limit.
TEST(GzipReaderTest, HighRatioStreamStopsAtTheLimit) {
  constexpr size_t kLimit = 1 << 20;
  constexpr size_t kPiece = 1024;
  Compressor compressor(9);
  const std::string zeros(kLimit, '\0');
  for (int i = 0; i < 64; ++i) compressor.Add(zeros);
  const std::string bomb = compressor.Finish();
  ASSERT_LT(bomb.size(), size_t{128} << 10);
  const std::string want_error = "gzip: decoded data exceeds 1048576 bytes";

  GzipReader reader(kLimit, ProgramZlib());
  std::string out;
  Error err;
  size_t fed = 0;
  while (fed < bomb.size() && err.ok()) {
    err = reader.Feed(std::string_view(bomb).substr(fed, kPiece), &out);
    fed += kPiece;
    ASSERT_LE(out.size(), kLimit) << "after " << fed << " bytes";
  }
  EXPECT_EQ(err.text(), want_error);
  EXPECT_TRUE(reader.exceeded_limit());
  EXPECT_EQ(out, std::string(kLimit, '\0'));
  // About 1 KiB of this input inflates to 1 MiB: the refusal comes with
  // the second piece or so, far from the 64 the whole stream takes.
  EXPECT_LE(fed, 4 * kPiece);
  // The output string grew with the data, never towards 64 MiB.
  EXPECT_LE(out.capacity(), 2 * kLimit);

  // The rest is refused unread.
  EXPECT_EQ(reader.Feed(std::string_view(bomb).substr(fed), &out).text(), want_error);
  EXPECT_EQ(reader.Finish().text(), want_error);
  EXPECT_EQ(out.size(), kLimit);

  // All at once: the same, the output still bounded by the limit.
  Outcome whole = Read(bomb, kLimit);
  EXPECT_EQ(whole.error, want_error);
  EXPECT_TRUE(whole.exceeded);
  EXPECT_EQ(whole.out.size(), kLimit);
  EXPECT_LE(whole.out.capacity(), 2 * kLimit);
}

}  // namespace
}  // namespace quillrelay::codec
