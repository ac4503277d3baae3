#include "os/registered_media_types_windows.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "os/utf16_windows.h"

namespace quillrelay::os {
namespace {

// The "Content Type" string of `root`\<extension>, or false. The value is
// reported as stored, up to the terminating NULs: a NUL inside it stays,
// for the caller's check to refuse, rather than cutting the text there and
// passing its start off as the whole value.
bool ContentType(HKEY root, const wchar_t* extension, std::string* out) {
  // RRF_RT_REG_SZ: only plain string values; RegGetValueW also makes sure
  // the text it returns is NUL-terminated, which RegQueryValueExW does not,
  // and counts that NUL in the size.
  std::wstring value(128, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    LSTATUS rc = ::RegGetValueW(root, extension, L"Content Type", RRF_RT_REG_SZ, nullptr,
                                value.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {
      // Sized for the value as it is now; should a writer grow it again
      // before the second call, the type counts as unregistered this run.
      value.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      continue;
    }
    if (rc != ERROR_SUCCESS) return false;
    std::wstring_view text(value.data(), std::min<size_t>(bytes / sizeof(wchar_t), value.size()));
    while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    *out = WideToUtf8(text);
    return true;
  }
  return false;
}

void Collect(HKEY root, const std::wstring& key, const std::string& extension,
             std::vector<RegisteredMediaType>* out) {
  if (root == nullptr) return;
  std::string type;
  if (ContentType(root, key.c_str(), &type)) out->push_back({extension, std::move(type)});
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

std::vector<RegisteredMediaType> RegisteredMediaTypesFrom(HKEY machine_classes, HKEY user_classes,
                                                          std::string_view extension) {
  // The name is a key of its own directly under the roots: a "\\" would
  // reach into some other key's subkeys, and key names stop at 255
  // characters and at a NUL.
  if (extension.size() < 2 || extension[0] != '.' ||
      extension.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return {};
  }
  const std::wstring key = Utf8ToWide(extension);
  if (key.size() > 255) return {};
  // Registry names ignore case, so ".PDF" finds the ".pdf" key; the entry
  // is reported in lower case, as the other platforms' readers report it.
  const std::string lower = AsciiLower(extension);
  std::vector<RegisteredMediaType> out;
  Collect(machine_classes, key, lower, &out);
  Collect(user_classes, key, lower, &out);
  return out;
}

std::vector<RegisteredMediaType> RegisteredMediaTypes(std::string_view extension) {
  // HKEY_CLASSES_ROOT is the merged view of these two; reading them apart
  // states the precedence (the user's over the machine's) ourselves rather
  // than leaving it to how the view merges.
  Key machine(HKEY_LOCAL_MACHINE, L"Software\\Classes");
  Key user(HKEY_CURRENT_USER, L"Software\\Classes");
  return RegisteredMediaTypesFrom(machine.get(), user.get(), extension);
}

}  // namespace quillrelay::os
