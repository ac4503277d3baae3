#include "platform/media_types.h"

#include <string>

#include "platform/utf16_windows.h"
#include "platform/win32_windows.h"

namespace quillrelay::platform {
namespace {

// The "Content Type" string of HKEY_CLASSES_ROOT\<extension>, or false.
bool ContentType(const wchar_t* extension, std::string* out) {
  // RRF_RT_REG_SZ: only plain string values; RegGetValueW also makes sure
  // the text it returns is NUL-terminated, which RegQueryValueExW does not.
  wchar_t small[128];
  DWORD bytes = sizeof small;
  LSTATUS rc = ::RegGetValueW(HKEY_CLASSES_ROOT, extension, L"Content Type", RRF_RT_REG_SZ,
                              nullptr, small, &bytes);
  if (rc == ERROR_SUCCESS) {
    *out = WideToUtf8(small);
    return true;
  }
  if (rc != ERROR_MORE_DATA) return false;
  std::wstring large(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(large.size() * sizeof(wchar_t));
  rc = ::RegGetValueW(HKEY_CLASSES_ROOT, extension, L"Content Type", RRF_RT_REG_SZ, nullptr,
                      large.data(), &bytes);
  if (rc != ERROR_SUCCESS) return false;
  *out = WideToUtf8(large.c_str());
  return true;
}

}  // namespace

std::vector<RegisteredMediaType> RegisteredMediaTypes() {
  // HKEY_CLASSES_ROOT merges the machine's and the user's classes; its
  // extension keys are the names that start with ".". A predefined key:
  // nothing to open or close.
  std::vector<RegisteredMediaType> out;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];  // key names are at most 255 characters
    DWORD length = static_cast<DWORD>(std::size(name));
    LSTATUS rc = ::RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr,
                                 nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Another program may change the classes while we read; what we could
    // read so far counts, the rest is left out.
    if (rc != ERROR_SUCCESS) break;
    if (length < 2 || name[0] != L'.') continue;
    std::string type;
    if (!ContentType(name, &type)) continue;
    // Registry names ignore case, and ".JS" is the ".js" key; lower case
    // lets the rules applied to these entries compare extensions plainly.
    std::string extension = WideToUtf8(std::wstring_view(name, length));
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back({std::move(extension), std::move(type)});
  }
  return out;
}

}  // namespace quillrelay::platform
