// Base64 with the standard alphabet of RFC 4648 section 4 and "=" padding.
#ifndef QUILLRELAY_CODEC_BASE64_H_
#define QUILLRELAY_CODEC_BASE64_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::codec {

// The 64 characters, the one for value 0 first.
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes `text` into *out (replacing its content). Carriage returns and line
// feeds are skipped wherever they stand; every other character outside the
// alphabet is refused, padding is required on a short last group, and
// non-zero leftover bits in the last group are accepted. A text of only line
// breaks gives no bytes and no error. On failure the text is
// "illegal base64 data at input byte N", N a byte offset into `text`, and
// *out is left empty.
Error Base64Decode(std::string_view text, std::string* out);

// Standard alphabet with padding and no line breaks (SASL lines, MIME parts
// break the result themselves).
std::string Base64Encode(std::string_view data);

}  // namespace quillrelay::codec

#endif  // QUILLRELAY_CODEC_BASE64_H_
