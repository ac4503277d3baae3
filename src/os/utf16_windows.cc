#include "os/utf16_windows.h"

#include <climits>

#include "os/win32_windows.h"

namespace quillrelay::os {

// The conversion functions count in int; the texts converted here (paths,
// names, messages, console chunks) stay far below that, and anything larger
// is cut rather than overflowing the count.

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  // Flags 0: invalid sequences turn into U+FFFD instead of failing the call.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace quillrelay::os
