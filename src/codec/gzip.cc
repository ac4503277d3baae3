#include "codec/gzip.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace quillrelay::codec {
namespace {

// RFC 1952 2.3.1: ID1 ID2 CM FLG MTIME(4) XFL OS.
constexpr size_t kFixedHeaderSize = 10;
constexpr size_t kTrailerSize = 8;  // CRC32 then ISIZE, both little-endian
constexpr unsigned char kId1 = 0x1f, kId2 = 0x8b, kMethodDeflate = 8;
constexpr unsigned kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10,
                   kFlagsReserved = 0xe0;

// Decoded bytes taken from zlib per call: the reader's one output buffer.
constexpr size_t kChunk = 16 * 1024;
// zlib counts in uInt; longer pieces are handed over in slices.
constexpr size_t kMaxSlice = size_t{1} << 30;

// The parts of a member in the order they arrive; the optional header
// fields are visited only when their flag is set.
enum class Stage {
  kFixedHeader,
  kExtraLength,
  kExtra,
  kName,
  kComment,
  kHeaderCrc,
  kDeflate,
  kTrailer,
  kDone,
};

uint32_t LittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

struct GzipReader::State {
  State(size_t max, const Zlib& functions) : zlib(functions), limit(max) {}
  ~State() {
    if (inflating) zlib.inflate_end(&z);
  }

  Error Feed(std::string_view in, std::string* out);
  Error Fail(std::string text) {
    failure = Error::Fail(std::move(text));
    return failure;
  }
  // Moves up to `want` - `have` bytes of *in into `part`; true once it
  // holds `want`. Header bytes also go into the header CRC.
  bool Collect(std::string_view* in, size_t want, bool with_crc);
  void TakeHeaderBytes(std::string_view* in, size_t n);
  // The header field after `stage` that the flags call for.
  Error NextHeaderStage();
  Error Inflate(std::string_view* in, std::string* out);
  Error CheckTrailer();

  const Zlib zlib;
  const size_t limit;
  Stage stage = Stage::kFixedHeader;
  bool started = false;  // any byte fed at all
  unsigned char part[kFixedHeaderSize] = {};
  size_t have = 0;
  unsigned flags = 0;
  size_t extra_left = 0;
  uLong header_crc = zlib.crc32_z(0L, Z_NULL, 0);
  uLong data_crc = zlib.crc32_z(0L, Z_NULL, 0);
  uint64_t decoded = 0;
  bool inflating = false;
  z_stream z = {};
  bool exceeded = false;
  Error failure;
  unsigned char chunk[kChunk] = {};
};

bool GzipReader::State::Collect(std::string_view* in, size_t want, bool with_crc) {
  const size_t n = std::min(want - have, in->size());
  std::copy_n(in->data(), n, part + have);
  if (with_crc) header_crc = zlib.crc32_z(header_crc, part + have, n);
  have += n;
  in->remove_prefix(n);
  return have == want;
}

void GzipReader::State::TakeHeaderBytes(std::string_view* in, size_t n) {
  header_crc = zlib.crc32_z(header_crc, reinterpret_cast<const Bytef*>(in->data()), n);
  in->remove_prefix(n);
}

Error GzipReader::State::NextHeaderStage() {
  have = 0;
  if (stage < Stage::kExtraLength && (flags & kFlagExtra)) {
    stage = Stage::kExtraLength;
  } else if (stage < Stage::kName && (flags & kFlagName)) {
    stage = Stage::kName;
  } else if (stage < Stage::kComment && (flags & kFlagComment)) {
    stage = Stage::kComment;
  } else if (stage < Stage::kHeaderCrc && (flags & kFlagHeaderCrc)) {
    stage = Stage::kHeaderCrc;
  } else {
    // Negative window bits: raw deflate, since the gzip wrapping is read
    // here, not by zlib. Version and stream size are what zlib.h's
    // inflateInit2 passes, for the library to check against its own.
    if (int rc = zlib.inflate_init2(&z, -MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof z));
        rc != Z_OK) {
      return Fail(std::string("gzip: ") + (z.msg != nullptr ? z.msg : zlib.error_text(rc)));
    }
    inflating = true;
    stage = Stage::kDeflate;
  }
  return Error();
}

Error GzipReader::State::Inflate(std::string_view* in, std::string* out) {
  for (;;) {
    const size_t slice = std::min(in->size(), kMaxSlice);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
    z.avail_in = static_cast<uInt>(slice);
    // Near the limit zlib gets room for one byte beyond it and no more: that
    // byte, if it comes, is the proof that the data is too long, and nothing
    // past it is ever inflated.
    const uint64_t left = limit - decoded;
    const size_t room = left < kChunk ? static_cast<size_t>(left) + 1 : kChunk;
    z.next_out = chunk;
    z.avail_out = static_cast<uInt>(room);
    const int rc = zlib.inflate(&z, Z_NO_FLUSH);
    in->remove_prefix(slice - z.avail_in);
    const size_t got = room - z.avail_out;
    if (got > left) {
      out->append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(left));
      decoded = limit;
      exceeded = true;
      return Fail("gzip: decoded data exceeds " + std::to_string(limit) + " bytes");
    }
    out->append(reinterpret_cast<const char*>(chunk), got);
    data_crc = zlib.crc32_z(data_crc, chunk, got);
    decoded += got;
    if (rc == Z_STREAM_END) {
      stage = Stage::kTrailer;
      return Error();
    }
    if (rc == Z_DATA_ERROR) {
      return Fail(std::string("gzip: invalid compressed data: ") +
                  (z.msg != nullptr ? z.msg : zlib.error_text(rc)));
    }
    // Z_BUF_ERROR is "no progress possible": all input taken, nothing held
    // back; the next piece goes on from here.
    if (rc == Z_BUF_ERROR && in->empty()) return Error();
    if (rc != Z_OK) {
      return Fail(std::string("gzip: ") + (z.msg != nullptr ? z.msg : zlib.error_text(rc)));
    }
    // Output room left over means zlib has emptied itself and wants input.
    if (z.avail_out != 0 && in->empty()) return Error();
  }
}

Error GzipReader::State::CheckTrailer() {
  // Both checks cover the decoded data as a whole (RFC 1952 2.3.1); ISIZE
  // is the size modulo 2^32.
  if (LittleEndian32(part) != data_crc) return Fail("gzip: checksum mismatch");
  if (LittleEndian32(part + 4) != static_cast<uint32_t>(decoded & 0xffffffffu)) {
    return Fail("gzip: length mismatch");
  }
  stage = Stage::kDone;
  return Error();
}

Error GzipReader::State::Feed(std::string_view in, std::string* out) {
  if (failure.failed()) return failure;
  if (!in.empty()) started = true;
  while (!in.empty()) {
    switch (stage) {
      case Stage::kFixedHeader: {
        const bool complete = Collect(&in, kFixedHeaderSize, true);
        // Judged as the bytes come: a short body that is not gzip at all is
        // told as such, not as a cut one.
        if ((have > 0 && part[0] != kId1) || (have > 1 && part[1] != kId2) ||
            (have > 2 && part[2] != kMethodDeflate) ||
            (have > 3 && (part[3] & kFlagsReserved) != 0)) {
          return Fail("gzip: invalid header");
        }
        if (!complete) break;
        flags = part[3];
        if (Error err = NextHeaderStage(); err.failed()) return err;
        break;
      }
      case Stage::kExtraLength:
        if (!Collect(&in, 2, true)) break;
        extra_left = size_t{part[0]} | size_t{part[1]} << 8;
        stage = Stage::kExtra;
        break;
      case Stage::kExtra: {
        const size_t n = std::min(extra_left, in.size());
        TakeHeaderBytes(&in, n);
        extra_left -= n;
        if (extra_left == 0) {
          if (Error err = NextHeaderStage(); err.failed()) return err;
        }
        break;
      }
      case Stage::kName:
      case Stage::kComment: {
        // Both are zero-terminated, of any length: skipped, never stored.
        const size_t zero = in.find('\0');
        TakeHeaderBytes(&in, zero == std::string_view::npos ? in.size() : zero + 1);
        if (zero != std::string_view::npos) {
          if (Error err = NextHeaderStage(); err.failed()) return err;
        }
        break;
      }
      case Stage::kHeaderCrc:
        if (!Collect(&in, 2, false)) break;
        // The low 16 bits of the CRC-32 of every header byte before it.
        if ((size_t{part[0]} | size_t{part[1]} << 8) != (header_crc & 0xffffu)) {
          return Fail("gzip: invalid header");
        }
        if (Error err = NextHeaderStage(); err.failed()) return err;
        break;
      case Stage::kDeflate:
        if (Error err = Inflate(&in, out); err.failed()) return err;
        break;
      case Stage::kTrailer:
        if (!Collect(&in, kTrailerSize, false)) break;
        if (Error err = CheckTrailer(); err.failed()) return err;
        break;
      case Stage::kDone:
        // One member per body: a second one, like any other byte, is not
        // part of what was read.
        return Fail("gzip: trailing data after the compressed stream");
    }
  }
  return Error();
}

GzipReader::GzipReader(size_t limit, const Zlib& zlib)
    : state_(std::make_unique<State>(limit, zlib)) {}

GzipReader::~GzipReader() = default;

Error GzipReader::Feed(std::string_view in, std::string* out) { return state_->Feed(in, out); }

Error GzipReader::Finish() {
  State& s = *state_;
  if (s.failure.failed()) return s.failure;
  if (s.stage == Stage::kDone || !s.started) return Error();
  return s.Fail("gzip: unexpected end of compressed data");
}

bool GzipReader::exceeded_limit() const { return state_->exceeded; }

}  // namespace quillrelay::codec
