// The token service's reply as the client reads it: the body, fed in pieces
// cut where the fuzzer says, through the content-coding reader (gzip
// included), then the JSON members. Checked: an identity body comes out
// byte for byte; a gzip body is accepted exactly when zlib's own gzip
// reader takes it as one whole member, with the same bytes; the bound
// holds; and a token is reported exactly when the reply's access_token
// member is a string, and then it is that string.
//
// Input: one byte choosing the Content-Encoding value and the size bound,
// one count n (taken modulo 16), n piece sizes used in
// turn, the last one repeating (0: all that is left), then
// the body as it arrives.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codec/json.h"
#include "fuzz_check.h"
#include "http/https_body.h"
#include "token/obtener_access_token.h"

namespace {

using quillrelay::Error;
using quillrelay::http::BodyCoding;

constexpr std::string_view kEncodings[] = {
    "", "gzip", "x-gzip", "identity, GZip ", " ,identity", "br", "gzip, gzip", "deflate",
};

// zlib's gzip reader over the whole body: true when it holds exactly one
// complete member, whose bytes land in *out.
bool ZlibGunzip(std::string_view body, std::string* out) {
  z_stream z = {};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  int rc = Z_OK;
  unsigned char buffer[4096];
  while (rc == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ran out
    if (out->size() > (size_t{1} << 22)) break;
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view encoding = kEncodings[data[0] % 8];
  const size_t max_bytes = data[0] & 0x80 ? 64 : size_t{1} << 20;
  const size_t ncuts = data[1] % 16;
  if (size < 2 + ncuts) return 0;
  std::vector<size_t> cuts(data + 2, data + 2 + ncuts);
  const std::string_view raw(reinterpret_cast<const char*>(data) + 2 + ncuts, size - 2 - ncuts);

  quillrelay::http::ReplyBody body(encoding, max_bytes);
  Error err;
  size_t at = 0;
  for (size_t i = 0; at < raw.size(); ++i) {
    size_t n = raw.size() - at;
    if (!cuts.empty()) {
      const size_t cut = cuts[std::min(i, cuts.size() - 1)];
      if (cut != 0) n = std::min(n, cut);
    }
    err = body.Append(raw.substr(at, n));
    at += n;
    if (err.failed()) break;
  }
  if (err.ok()) err = body.Finish();
  const std::string& text = body.text();
  Check(text.size() <= max_bytes);

  const std::string exceeds = "body exceeds " + std::to_string(max_bytes) + " bytes";
  switch (quillrelay::http::BodyCodingOf(encoding)) {
    case BodyCoding::kIdentity:
      if (raw.size() <= max_bytes) {
        Check(err.ok() && text == raw);
      } else {
        Check(err.text() == exceeds);
      }
      break;
    case BodyCoding::kUnsupported:
      Check(raw.empty()
                ? err.ok() && text.empty()
                : err.text() == "unsupported Content-Encoding " + quillrelay::Quote(encoding));
      break;
    case BodyCoding::kGzip: {
      if (raw.empty()) {
        Check(err.ok() && text.empty());
        break;
      }
      std::string expected;
      const bool whole = ZlibGunzip(raw, &expected);
      if (err.ok()) {
        Check(whole && text == expected);
      } else if (err.text() == exceeds) {
        // Stopped at the bound: what was handed out is the start of the
        // real content.
        Check(expected.size() > max_bytes || !whole);
        Check(expected.compare(0, text.size(), text) == 0);
      } else {
        Check(StartsWith(err.text(), "gzip: "));
        Check(!whole || expected.size() > max_bytes);
      }
      break;
    }
  }
  if (err.failed()) return 0;

  std::string token = "untouched";
  Error read = quillrelay::token::ReadTokenReply(text, &token);
  std::map<std::string, quillrelay::codec::json::Value> members;
  Error syntax = quillrelay::codec::json::DecodeMap(text, &members);
  auto it = members.find("access_token");
  const bool has_token = syntax.ok() && it != members.end() &&
                         it->second.kind == quillrelay::codec::json::Kind::kString;
  if (has_token) {
    Check(read.ok() && token == it->second.text);
  } else {
    Check(read.failed() && token == "untouched");
    Check(syntax.failed()
              ? read.text() == syntax.text()
              : read.text() == "la respuesta del servicio de token no contiene access_token");
  }
  return 0;
}
