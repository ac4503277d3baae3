// UTF-8 <-> UTF-16 for the Windows platform files: text is UTF-8 everywhere
// else, the W functions of the Windows API take and give UTF-16.
#ifndef QUILLRELAY_OS_UTF16_WINDOWS_H_
#define QUILLRELAY_OS_UTF16_WINDOWS_H_

#include <string>
#include <string_view>

namespace quillrelay::os {

// Invalid UTF-8 becomes U+FFFD; a NUL byte stays a NUL character.
std::wstring Utf8ToWide(std::string_view text);

// An unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_UTF16_WINDOWS_H_
