#include "platform/media_types_windows.h"

#include <string>
#include <utility>

#include "platform/utf16_windows.h"

namespace quillrelay::platform {
namespace {

// The "Content Type" string of `root`\<extension>, or false.
bool ContentType(HKEY root, const wchar_t* extension, std::string* out) {
  // RRF_RT_REG_SZ: only plain string values; RegGetValueW also makes sure
  // the text it returns is NUL-terminated, which RegQueryValueExW does not.
  wchar_t small[128];
  DWORD bytes = sizeof small;
  LSTATUS rc =
      ::RegGetValueW(root, extension, L"Content Type", RRF_RT_REG_SZ, nullptr, small, &bytes);
  if (rc == ERROR_SUCCESS) {
    *out = WideToUtf8(small);
    return true;
  }
  if (rc != ERROR_MORE_DATA) return false;
  std::wstring large(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(large.size() * sizeof(wchar_t));
  rc = ::RegGetValueW(root, extension, L"Content Type", RRF_RT_REG_SZ, nullptr, large.data(),
                      &bytes);
  if (rc != ERROR_SUCCESS) return false;
  *out = WideToUtf8(large.c_str());
  return true;
}

void Collect(HKEY root, std::vector<RegisteredMediaType>* out) {
  if (root == nullptr) return;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];  // key names are at most 255 characters
    DWORD length = static_cast<DWORD>(std::size(name));
    LSTATUS rc =
        ::RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Another program may change the classes while we read; what we could
    // read so far counts, the rest is left out.
    if (rc != ERROR_SUCCESS) break;
    if (length < 2 || name[0] != L'.') continue;
    std::string type;
    if (!ContentType(root, name, &type)) continue;
    // Registry names ignore case, and ".JS" is the ".js" key; lower case
    // lets the rules applied to these entries compare extensions plainly.
    std::string extension = WideToUtf8(std::wstring_view(name, length));
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out->push_back({std::move(extension), std::move(type)});
  }
}

// An open registry key, closed on destruction.
class Key {
 public:
  Key(HKEY parent, const wchar_t* path) {
    if (::RegOpenKeyExW(parent, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::vector<RegisteredMediaType> RegisteredMediaTypesFrom(HKEY machine_classes,
                                                          HKEY user_classes) {
  std::vector<RegisteredMediaType> out;
  Collect(machine_classes, &out);
  Collect(user_classes, &out);
  return out;
}

std::vector<RegisteredMediaType> RegisteredMediaTypes() {
  // HKEY_CLASSES_ROOT is the merged view of these two; reading them apart
  // states the precedence (the user's over the machine's) ourselves rather
  // than leaving it to how the view merges.
  Key machine(HKEY_LOCAL_MACHINE, L"Software\\Classes");
  Key user(HKEY_CURRENT_USER, L"Software\\Classes");
  return RegisteredMediaTypesFrom(machine.get(), user.get());
}

}  // namespace quillrelay::platform
