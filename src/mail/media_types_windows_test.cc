// Registered media types as Windows hands them over: "Content Type" values
// that any program of the user can write under HKCU\Software\Classes, read
// by the registry reader and judged by the media-type table.
#include "os/registered_media_types_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/attachment.h"
#include "mail/media_types.h"
#include "os/registered_media_types.h"

namespace quillrelay::mail {
namespace {

// An open registry key, closed on destruction.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }
  void Close() {
    if (key_ != nullptr) ::RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

LSTATUS CreateKey(HKEY parent, const std::wstring& path, Key* key) {
  return ::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE, nullptr, key->out(), nullptr);
}

// Stores `value` with its exact length (NULs inside it included) and one
// terminating NUL.
LSTATUS SetContentType(HKEY root, const std::wstring& extension, const std::wstring& value) {
  Key key;
  if (LSTATUS rc = CreateKey(root, extension, &key); rc != ERROR_SUCCESS) return rc;
  return ::RegSetValueExW(key.get(), L"Content Type", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

struct Hostile {
  const char* what;
  std::wstring value;
};

// What a program could write as a type, in the registry's UTF-16.
const std::vector<Hostile>& HostileValues() {
  static const std::vector<Hostile> kValues = {
      {"CR LF CR LF then a body", L"application/x-xyz; a=b\r\n\r\nINJECTED"},
      {"CR LF then a header", L"application/x-xyz\r\nX-Injected: yes"},
      {"bare LF", L"application/x-xyz; a=b\nINJECTED"},
      {"bare CR", L"application/x-xyz; a=b\rINJECTED"},
      // A NUL would cut a C string here; the value as stored goes on.
      {"NUL then CR LF", std::wstring(L"application/x-xyz\0\r\nINJECTED", 28)},
      {"NUL in the subtype", std::wstring(L"application/x-x\0yz", 18)},
      {"control", L"application/x-xyz; a=\x01"},
      {"DEL", L"application/x-xyz\x7F"},
      {"C1 control", L"application/x-xyz; a=\x85"},
      {"non-ASCII letter", L"application/x-caf\u00e9"},
      {"line separator", L"application/x-xyz; a=b\u2028INJECTED"},
      {"unpaired surrogate", L"application/x-xyz; a=\xD800"},
      {"unbalanced quote", L"application/x-xyz; a=\"b"},
      {"quote escaped away", L"application/x-xyz; a=\"b\\\""},
      {"empty subtype", L"application/"},
      {"empty parameter", L"application/x-xyz;; a=b"},
      {"name parameter", L"application/x-xyz; name=\"evil.exe\""},
  };
  return kValues;
}

void ExpectIntactPart(const MediaTypeTable& table) {
  EXPECT_EQ(table.TypeForName("a.qrhostile"), "application/octet-stream");
  EXPECT_EQ(table.TypeForName("a.pdf"), "application/pdf");
  EXPECT_EQ(table.TypeForName("a.qrmixed"), "application/x-machine");
  EXPECT_EQ(AttachmentPartHeaders("informe.qrhostile", table),
            "Content-Disposition: attachment; filename=\"informe.qrhostile\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Type: application/octet-stream; name=\"informe.qrhostile\"\r\n"
            "\r\n");
}

// Class roots of the test's own under HKCU, for the machine's and the
// user's classes: the machine registers a usable ".qrmixed", the user
// registers the hostile value for ".qrhostile", ".pdf" and ".qrmixed". The
// user's entry is skipped, so the machine's or the built-in one applies.
TEST(RegisteredMediaTypesWindowsTest, HostileUserValuesAreSkipped) {
  const std::wstring root =
      L"Software\\quillrelay-test-mail-" + std::to_wstring(::GetCurrentProcessId());
  ::RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
  for (const Hostile& h : HostileValues()) {
    SCOPED_TRACE(h.what);
    Key machine;
    Key user;
    ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, root + L"\\Machine", &machine), ERROR_SUCCESS);
    ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, root + L"\\User", &user), ERROR_SUCCESS);
    ASSERT_EQ(SetContentType(machine.get(), L".qrmixed", L"application/x-machine"), ERROR_SUCCESS);
    for (const wchar_t* ext : {L".qrhostile", L".pdf", L".qrmixed"}) {
      ASSERT_EQ(SetContentType(user.get(), ext, h.value), ERROR_SUCCESS);
    }
    // The reader hands the value over whole, for the table to judge.
    const std::vector<os::RegisteredMediaType> read =
        os::RegisteredMediaTypesFrom(nullptr, user.get(), ".qrhostile");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_GE(read[0].type.size(), h.value.size());

    MediaTypeTable table;
    const HKEY machine_key = machine.get();
    const HKEY user_key = user.get();
    table.LookUpRegisteredWith([&](std::string_view ext) {
      return os::RegisteredMediaTypesFrom(machine_key, user_key, ext);
    });
    ExpectIntactPart(table);
    machine.Close();
    user.Close();
    ASSERT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()), ERROR_SUCCESS);
  }
}

// The same through the system's reader, with the value where a program of
// the user would put it: HKCU\Software\Classes.
TEST(RegisteredMediaTypesWindowsTest, HostileValueInTheUsersClasses) {
  const std::wstring ext = L".qrhostile" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring path = L"Software\\Classes\\" + ext;
  const std::string name = "informe" + std::string(ext.begin(), ext.end());  // ASCII
  ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  for (const Hostile& h : HostileValues()) {
    SCOPED_TRACE(h.what);
    ASSERT_EQ(SetContentType(HKEY_CURRENT_USER, L"Software\\Classes\\" + ext, h.value),
              ERROR_SUCCESS);
    MediaTypeTable table;
    table.LookUpRegisteredWith(&os::RegisteredMediaTypes);
    EXPECT_EQ(AttachmentPartHeaders(name, table),
              "Content-Disposition: attachment; filename=\"" + name +
                  "\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "Content-Type: application/octet-stream; name=\"" +
                  name +
                  "\"\r\n"
                  "\r\n");
    EXPECT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str()), ERROR_SUCCESS);
  }
  // The key itself works: a usable value there is taken.
  ASSERT_EQ(SetContentType(HKEY_CURRENT_USER, path, L"application/x-usable ;  v = 1"),
            ERROR_SUCCESS);
  MediaTypeTable table;
  table.LookUpRegisteredWith(&os::RegisteredMediaTypes);
  EXPECT_EQ(table.TypeForName(name), "application/x-usable; v=1");
  EXPECT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str()), ERROR_SUCCESS);
}

}  // namespace
}  // namespace quillrelay::mail
