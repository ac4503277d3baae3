#include "codec/base64_stream.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "codec/base64.h"

// The vector path needs SSSE3's byte shuffle, present on every x86-64 CPU
// since about 2006 but not in the x86-64 baseline: it is compiled for that
// instruction set alone and taken only when the CPU reports it. 128-bit
// vectors, not 256: the 64-bit Windows stack is aligned to 16 bytes, and
// GCC does not realign it for spilled 32-byte vectors.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QR_BASE64_SSSE3 1
#include <immintrin.h>
#endif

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

inline void Put(char* out, uint32_t group12) { std::memcpy(out, &kPairs[2 * group12], 2); }

// Big-endian load; compilers turn the shifts into one load and a byte swap.
inline uint64_t Load64(const unsigned char* p) {
  return (uint64_t{p[0]} << 56) | (uint64_t{p[1]} << 48) | (uint64_t{p[2]} << 40) |
         (uint64_t{p[3]} << 32) | (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) |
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

// Full lines one at a time, as EncodeFullLine does. Every byte of a line
// is loaded before any of its output is stored, so that encoding in place
// (output ending where the input ends) never overwrites input not yet read.
size_t EncodeFullLinesScalar(const unsigned char* p, size_t lines, char* out) {
  for (size_t i = 0; i < lines; ++i) {
    unsigned char line[kBase64LineInput];
    std::memcpy(line, p + i * kBase64LineInput, sizeof line);
    EncodeFullLine(line, out + i * (kLineChars + 2));
  }
  return lines * (kLineChars + 2);
}

#ifdef QR_BASE64_SSSE3

// Twelve input bytes, four 3-byte groups, in the low 12 bytes of `in`, to
// their sixteen Base64 characters. Each group's bytes a b c are first laid
// out as the 32-bit lane b a c b, so that its four 6-bit fields sit at the
// fixed places two 16-bit multiplies move them from: a>>2 and
// ((a&3)<<4)|(b>>4) from the 16-bit word a b, ((b&15)<<2)|(c>>6) and c&63
// from the word b c. The fields then become characters by adding the offset
// of their range of the alphabet (A-Z, a-z, 0-9, "+", "/"), looked up with
// a second shuffle.
__attribute__((target("ssse3"))) inline __m128i EncodeTwelve(__m128i in) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  __m128i v = _mm_shuffle_epi8(in, spread);
  // a>>2 to byte 0, ((b&15)<<2)|(c>>6) to byte 2: high halves of products.
  __m128i hi =
      _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
  // ((a&3)<<4)|(b>>4) to byte 1, c&63 to byte 3: low halves.
  __m128i lo =
      _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
  __m128i fields = _mm_or_si128(hi, lo);
  // Range of each field: 13 for 0-25, 0 for 26-51, 1-10 for 52-61, 11 for
  // 62, 12 for 63; the table holds each range's offset to its characters.
  __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
  range = _mm_or_si128(range,
                       _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), fields), _mm_set1_epi8(13)));
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(fields, _mm_shuffle_epi8(offsets, range));
}

// Full lines with four vector steps (48 bytes) and three scalar groups
// each. The four loads of 16 bytes at 12-byte steps end at byte 52 of the
// 57-byte line, never past it; the line is loaded whole before its output
// is stored, as in the scalar loop.
__attribute__((target("ssse3"))) size_t EncodeFullLinesSsse3(const unsigned char* p, size_t lines,
                                                             char* out) {
  for (size_t i = 0; i < lines; ++i, p += kBase64LineInput, out += kLineChars + 2) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 36));
    unsigned char tail[9];
    std::memcpy(tail, p + 48, sizeof tail);
    a = EncodeTwelve(a);
    b = EncodeTwelve(b);
    c = EncodeTwelve(c);
    d = EncodeTwelve(d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), d);
    EncodeGroup(tail, out + 64);
    EncodeGroup(tail + 3, out + 68);
    EncodeGroup(tail + 6, out + 72);
    out[76] = '\r';
    out[77] = '\n';
  }
  return lines * (kLineChars + 2);
}

bool CpuHasSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

#else

bool CpuHasSsse3() { return false; }
size_t EncodeFullLinesSsse3(const unsigned char*, size_t, char*) { return 0; }

#endif

// Decided once: whether the CPU runs the vector path.
bool UseVectors() {
  static const bool use = CpuHasSsse3();
  return use;
}

size_t EncodeLines(std::string_view in, char* out, bool vectors) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t lines = in.size() / kBase64LineInput;
  size_t rest = in.size() % kBase64LineInput;
  size_t n = vectors ? EncodeFullLinesSsse3(p, lines, out) : EncodeFullLinesScalar(p, lines, out);
  if (rest > 0) {
    // The short last line: its bytes, too, are read before it is written.
    unsigned char last[kBase64LineInput];
    std::memcpy(last, p + lines * kBase64LineInput, rest);
    n += EncodePlain(last, rest, out + n);
    out[n++] = '\r';
    out[n++] = '\n';
  }
  return n;
}

}  // namespace

bool Base64LinesVectorized() { return UseVectors(); }

size_t EncodeBase64LinesScalar(std::string_view in, char* out) {
  return EncodeLines(in, out, false);
}

size_t Base64LinesSize(size_t size) {
  size_t full = size / kBase64LineInput;
  size_t rest = size % kBase64LineInput;
  size_t total = full * (kLineChars + 2);
  if (rest > 0) total += (rest + 2) / 3 * 4 + 2;
  return total;
}

size_t EncodeBase64Lines(std::string_view in, char* out) {
  return EncodeLines(in, out, UseVectors());
}

void AppendBase64(std::string_view in, std::string* out) {
  size_t start = out->size();
  out->resize(start + (in.size() + 2) / 3 * 4);
  EncodePlain(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out->data() + start);
}

}  // namespace quillrelay::codec
