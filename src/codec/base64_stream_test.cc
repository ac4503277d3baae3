/*
 * Checks the line-wrapping Base64 encoder in four ways: against fixed expected strings, against a
 * bit-by-bit reference encoder on random inputs, in pieces joined together, and encoding in place.
 * The vector and scalar paths are each compared with the reference. The Lines helper sizes its
 * buffer with Base64LinesSize and requires the encoder to fill it exactly.
 */
#include "codec/base64_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace quillrelay::codec {
namespace {

std::string Lines(std::string_view in) {
  std::string out(Base64LinesSize(in.size()), '\0');
  size_t n = EncodeBase64Lines(in, out.data());
  // The returned count must equal the precomputed size: "f" gives 4 characters plus CR LF, which
  // is 6.
  EXPECT_EQ(n, out.size());
  out.resize(n);
  return out;
}

TEST(Base64StreamTest, Table) {
  // Each 0xFF byte triple splits into four sextets of 63, and 63 encodes as "/", so 57 such bytes
  // give exactly one full 76-character line.
  const std::string line57(57, '\xFF');
  const std::string line76(76, '/');
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"f", "Zg==\r\n"},
      {"fo", "Zm8=\r\n"},
      {"foobar", "Zm9vYmFy\r\n"},
      {"%PDF-1.4\n", "JVBERi0xLjQK\r\n"},
      {line57, line76 + "\r\n"},
      {line57 + "\xFF", line76 + "\r\n/w==\r\n"},
      {line57 + line57, line76 + "\r\n" + line76 + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Lines(c.in), c.want);
  }
}

// A plain bit-by-bit encoder to compare against.
std::string Reference(const std::string& in) {
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  uint32_t bits = 0;
  int nbits = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    nbits += 8;
    while (nbits >= 6) {
      flat.push_back(abc[(bits >> (nbits - 6)) & 63]);
      nbits -= 6;
    }
  }
  // Leftover bits are shifted to the top of a final sextet. One byte 0xFF leaves 2 bits, 0b11,
  // which becomes 48, "w", as in the "/w==" case above.
  if (nbits > 0) flat.push_back(abc[(bits << (6 - nbits)) & 63]);
  while (flat.size() % 4 != 0) flat.push_back('=');
  std::string out;
  // Wraps the flat text every 76 characters, each line ending with CR LF; the last line may be
  // shorter.
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

TEST(Base64StreamTest, MatchesReferenceWholeAndInPieces) {
  // The fixed seed makes a failing size reproducible.
  std::mt19937 rng(11);
  for (size_t size = 0; size < 400; ++size) {
    std::string in;
    for (size_t i = 0; i < size; ++i) in.push_back(static_cast<char>(rng()));
    SCOPED_TRACE(size);
    const std::string want = Reference(in);
    ASSERT_EQ(Lines(in), want);
    std::string scalar(Base64LinesSize(in.size()), '\0');
    ASSERT_EQ(EncodeBase64LinesScalar(in, scalar.data()), scalar.size());
    ASSERT_EQ(scalar, want);
    // Pieces that are multiples of 57 join up into the same lines.
    std::string pieced;
    // 114 is 2 × 57, so every piece except the last ends on a line boundary.
    for (size_t i = 0; i < in.size(); i += 114) {
      pieced += Lines(std::string_view(in).substr(i, 114));
    }
    ASSERT_EQ(pieced, want);
  }
}

// A buffer filled at its end and encoded from its start: the lines come out
// as from a separate buffer, whatever the size and however the last line
// ends.
TEST(Base64StreamTest, EncodesInPlace) {
  std::mt19937 rng(12);
  std::vector<size_t> sizes;
  for (size_t size = 0; size < 300; ++size) sizes.push_back(size);
  // 57 × 3072 − 1 leaves 3071 full lines and a last line of 56 bytes; + 2 leaves a last line of 2
  // bytes.
  for (size_t size : {57 * 3072 - 1, 57 * 3072, 57 * 3072 + 2}) sizes.push_back(size);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string in;
    for (size_t i = 0; i < size; ++i) in.push_back(static_cast<char>(rng()));
    std::string buffer(Base64LinesSize(size), '\0');
    // The input is placed at the buffer's end, so the output ends exactly where the input ends, as
    // in-place encoding requires.
    std::copy(in.begin(), in.end(), buffer.end() - static_cast<std::ptrdiff_t>(size));
    // The copy keeps the same untouched input for the scalar run.
    std::string scalar = buffer;
    size_t n =
        EncodeBase64Lines(std::string_view(buffer).substr(buffer.size() - size), buffer.data());
    ASSERT_EQ(n, buffer.size());
    const std::string want = Reference(in);
    ASSERT_EQ(buffer, want);
    n = EncodeBase64LinesScalar(std::string_view(scalar).substr(scalar.size() - size),
                                scalar.data());
    ASSERT_EQ(n, scalar.size());
    ASSERT_EQ(scalar, want);
  }
}

TEST(Base64StreamTest, AppendBase64) {
  std::string out = "x";
  // The 11 input bytes make three full groups plus 2 bytes, so 16 characters with one "=" follow
  // the existing "x".
  AppendBase64("Jos\xC3\xA9, Inc.", &out);
  EXPECT_EQ(out, "xSm9zw6ksIEluYy4=");
}

}  // namespace
}  // namespace quillrelay::codec
