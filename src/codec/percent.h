// Percent-encoding of a URL query value (RFC 3986 2.1, 2.3).
#ifndef QUILLRELAY_CODEC_PERCENT_H_
#define QUILLRELAY_CODEC_PERCENT_H_

#include <string>
#include <string_view>

namespace quillrelay::codec {

// Encodes the bytes of `text` (UTF-8, taken byte by byte): ASCII letters,
// digits, "-", ".", "_" and "~" stay; every other byte becomes "%" and two
// upper-case hexadecimal digits. A blank becomes "%20", never "+".
std::string PercentEncode(std::string_view text);

}  // namespace quillrelay::codec

#endif  // QUILLRELAY_CODEC_PERCENT_H_
