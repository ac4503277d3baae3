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

// True when the UTF-8 `text` equals `ascii_name` (ASCII) under Unicode simple
// case folding (CaseFolding.txt, status C and S), as far as it reaches
// ASCII: a letter's other case, and the only two non-ASCII characters that
// fold onto ASCII letters, U+017F LATIN SMALL LETTER LONG S (s) and U+212A
// KELVIN SIGN (k). A byte that starts no valid UTF-8 matches nothing. For
// names that are case-insensitive by their protocol: JSON keys read the way
// the callers' own readers take them, charset labels (RFC 2047 2).
[[nodiscard]] bool EqualsUnderCaseFolding(std::string_view text, std::string_view ascii_name);

}  // namespace quillrelay

#endif  // QUILLRELAY_BASE_UTF8_H_
