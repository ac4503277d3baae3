#include "codec/base64_stream.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "codec/base64.h"

namespace quillrelay::codec {
namespace {

// Two output characters for every 12-bit group: one table load yields half
// of a 3-byte group's output, which halves the lookups of the usual 64-entry
// alphabet and keeps the loop free of per-character shifts.
constexpr std::array<char, 4096 * 2> MakePairs() {
  std::array<char, 4096 * 2> t{};
  for (int i = 0; i < 4096; ++i) {
    t[2 * i] = kBase64Alphabet[i >> 6];
    t[2 * i + 1] = kBase64Alphabet[i & 63];
  }
  return t;
}
alignas(64) constexpr std::array<char, 4096 * 2> kPairs = MakePairs();

constexpr size_t kLineChars = 76;

inline void Put(char* out, uint32_t group12) {
  std::memcpy(out, &kPairs[2 * group12], 2);
}

// Big-endian load; compilers turn the shifts into one load and a byte swap.
inline uint64_t Load64(const unsigned char* p) {
  return (uint64_t{p[0]} << 56) | (uint64_t{p[1]} << 48) |
         (uint64_t{p[2]} << 40) | (uint64_t{p[3]} << 32) |
         (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) |
         (uint64_t{p[6]} << 8) | uint64_t{p[7]};
}

inline void EncodeGroup(const unsigned char* p, char* out) {
  uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  Put(out, v >> 12);
  Put(out + 2, v & 0xFFF);
}

// One full line: 57 bytes in, 76 characters and CR LF out. Nine 8-byte loads
// at a stride of 6 cover bytes 0..55 without reading past the line; the last
// 3-byte group is done on its own.
inline void EncodeFullLine(const unsigned char* p, char* out) {
  for (int k = 0; k < 9; ++k) {
    uint64_t w = Load64(p + 6 * k);
    char* o = out + 8 * k;
    Put(o, static_cast<uint32_t>(w >> 52) & 0xFFF);
    Put(o + 2, static_cast<uint32_t>(w >> 40) & 0xFFF);
    Put(o + 4, static_cast<uint32_t>(w >> 28) & 0xFFF);
    Put(o + 6, static_cast<uint32_t>(w >> 16) & 0xFFF);
  }
  EncodeGroup(p + 54, out + 72);
  out[76] = '\r';
  out[77] = '\n';
}

// Encodes a short input (any length) without line breaks, padded.
size_t EncodePlain(const unsigned char* p, size_t n, char* out) {
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) EncodeGroup(p + i, o);
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
    o += 4;
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = kBase64Alphabet[(v >> 6) & 63];
    o[3] = '=';
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

size_t Base64LinesSize(size_t size) {
  size_t full = size / kBase64LineInput;
  size_t rest = size % kBase64LineInput;
  size_t total = full * (kLineChars + 2);
  if (rest > 0) total += (rest + 2) / 3 * 4 + 2;
  return total;
}

size_t EncodeBase64Lines(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  char* o = out;
  while (n >= kBase64LineInput) {
    EncodeFullLine(p, o);
    p += kBase64LineInput;
    n -= kBase64LineInput;
    o += kLineChars + 2;
  }
  if (n > 0) {
    o += EncodePlain(p, n, o);
    *o++ = '\r';
    *o++ = '\n';
  }
  return static_cast<size_t>(o - out);
}

void AppendBase64(std::string_view in, std::string* out) {
  size_t start = out->size();
  out->resize(start + (in.size() + 2) / 3 * 4);
  EncodePlain(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
              out->data() + start);
}

}  // namespace quillrelay::codec
