// Whether a Unicode code point counts as printable in quoted texts: the
// general categories L, M, N, P and S, plus U+0020.
#ifndef QUILLRELAY_BASE_UNICODE_PRINT_H_
#define QUILLRELAY_BASE_UNICODE_PRINT_H_

namespace quillrelay {

bool IsPrintableRune(char32_t r);

}  // namespace quillrelay

#endif  // QUILLRELAY_BASE_UNICODE_PRINT_H_
