#include "os/system_error.h"

#include <memory>
#include <string>

#include "os/system_error_windows.h"
#include "os/utf16_windows.h"
#include "os/win32_windows.h"

namespace quillrelay::os {

std::string DescribeSystemError(unsigned long code, const SystemMessageLookup& lookup) {
  // US English is what callers match on; a system without the English
  // message resources has no text in it, and language 0 then takes the
  // usual search order (neutral, thread, user, system language).
  std::wstring text;
  if (!lookup(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), &text) &&
      !lookup(code, 0, &text)) {
    text.clear();
  }
  // System messages end in CR LF, which would split a run-log line; a few
  // carry blanks before it.
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
  text.resize(n);
  // Codes without a message of their own (NTSTATUS values passed on as
  // Win32 codes, codes of newer Windows releases) still name the code.
  if (text.empty()) return "unknown error " + std::to_string(code);
  return WideToUtf8(text);
}

bool SystemMessage(unsigned long code, unsigned short language, std::wstring* out) {
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // WinHTTP's codes (12001-12999) have their texts in winhttp.dll, not in
  // the system's message table.
  HMODULE module = nullptr;
  if (code > 12000 && code < 13000) {
    static const HMODULE kWinHttp =
        ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    module = kWinHttp;
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(flags, module, static_cast<DWORD>(code), language,
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return false;
  std::unique_ptr<wchar_t, decltype(&::LocalFree)> owner(text, &::LocalFree);
  out->assign(text, n);
  return true;
}

std::string SystemErrorText(int code) {
  return DescribeSystemError(static_cast<DWORD>(code), SystemMessage);
}

}  // namespace quillrelay::os
