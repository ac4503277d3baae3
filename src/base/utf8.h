// UTF-8 encoding and decoding (RFC 3629) for the text readers and writers.
#ifndef QUILLRELAY_BASE_UTF8_H_
#define QUILLRELAY_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillrelay {

// Appends `r` (a Unicode scalar value) to `out` as UTF-8.
void AppendUtf8(char32_t r, std::string* out);

// Decodes one UTF-8 sequence at the start of `s`. Returns the rune and sets
// *size to the bytes consumed; invalid or truncated input yields U+FFFD with
// *size 1 (0 for empty input).
char32_t DecodeUtf8(std::string_view s, size_t* size);

}  // namespace quillrelay

#endif  // QUILLRELAY_BASE_UTF8_H_
