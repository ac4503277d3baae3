#include "os/registered_media_types_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/registered_media_types.h"

namespace quillrelay::os {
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

LSTATUS SetString(HKEY root, const std::wstring& subkey, const wchar_t* name,
                  const std::wstring& value) {
  Key key;
  if (LSTATUS rc = CreateKey(root, subkey, &key); rc != ERROR_SUCCESS) return rc;
  return ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS SetDword(HKEY root, const std::wstring& subkey, const wchar_t* name, DWORD value) {
  Key key;
  if (LSTATUS rc = CreateKey(root, subkey, &key); rc != ERROR_SUCCESS) return rc;
  return ::RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

std::string Describe(const std::vector<RegisteredMediaType>& types) {
  std::string out;
  for (const RegisteredMediaType& t : types) out += t.extension + " = " + t.type + "\n";
  return out;
}

// What any program of the user could write as a type, in the registry's
// UTF-16, and the UTF-8 the reader must hand over for it: the value whole,
// for the media-type table to judge, rather than cut at a NUL or a line end
// where a shorter, harmless-looking text would pass.
struct Hostile {
  const char* what;
  std::wstring stored;
  std::string read;
};

const std::vector<Hostile>& HostileValues() {
  static const std::vector<Hostile> kValues = {
      {"CR LF CR LF then a body", L"application/x-xyz; a=b\r\n\r\nINJECTED",
       "application/x-xyz; a=b\r\n\r\nINJECTED"},
      {"CR LF then a header", L"application/x-xyz\r\nX-Injected: yes",
       "application/x-xyz\r\nX-Injected: yes"},
      {"bare LF", L"application/x-xyz; a=b\nINJECTED", "application/x-xyz; a=b\nINJECTED"},
      {"bare CR", L"application/x-xyz; a=b\rINJECTED", "application/x-xyz; a=b\rINJECTED"},
      // A NUL would cut a C string here; the value as stored goes on.
      {"NUL then CR LF", std::wstring(L"application/x-xyz\0\r\nINJECTED", 28),
       std::string("application/x-xyz\0\r\nINJECTED", 28)},
      {"NUL in the subtype", std::wstring(L"application/x-x\0yz", 18),
       std::string("application/x-x\0yz", 18)},
      {"control", L"application/x-xyz; a=\x01", "application/x-xyz; a=\x01"},
      {"DEL", L"application/x-xyz\x7F", "application/x-xyz\x7F"},
      {"C1 control", L"application/x-xyz; a=\x85", "application/x-xyz; a=\xC2\x85"},
      {"non-ASCII letter", L"application/x-caf\u00e9", "application/x-caf\xC3\xA9"},
      {"line separator", L"application/x-xyz; a=b\u2028INJECTED",
       "application/x-xyz; a=b\xE2\x80\xA8INJECTED"},
      {"unpaired surrogate", L"application/x-xyz; a=\xD800", "application/x-xyz; a=\xEF\xBF\xBD"},
      {"unbalanced quote", L"application/x-xyz; a=\"b", "application/x-xyz; a=\"b"},
      {"quote escaped away", L"application/x-xyz; a=\"b\\\"", "application/x-xyz; a=\"b\\\""},
      {"empty subtype", L"application/", "application/"},
      {"empty parameter", L"application/x-xyz;; a=b", "application/x-xyz;; a=b"},
      {"name parameter", L"application/x-xyz; name=\"evil.exe\"",
       "application/x-xyz; name=\"evil.exe\""},
  };
  return kValues;
}

// Two class roots of the test's own under HKCU, standing for the machine's
// and the user's classes; the whole tree goes when the test ends, passed
// or failed.
class RegisteredMediaTypesFromTest : public testing::Test {
 protected:
  void SetUp() override {
    root_path_ = L"Software\\quillrelay-test-" + std::to_wstring(::GetCurrentProcessId());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, root_path_.c_str());
    ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, root_path_ + L"\\Machine", &machine_), ERROR_SUCCESS);
    ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, root_path_ + L"\\User", &user_), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Handles first: a key still open would outlive the deletion.
    machine_.Close();
    user_.Close();
    EXPECT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, root_path_.c_str()), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, root_path_.c_str(), 0, KEY_READ, gone.out()),
              ERROR_FILE_NOT_FOUND);
  }

  std::wstring root_path_;
  Key machine_;
  Key user_;
};

TEST_F(RegisteredMediaTypesFromTest, MachineThenUser) {
  const std::wstring long_type = L"application/x-" + std::wstring(300, L'q');
  const std::wstring type_127 = L"application/x-" + std::wstring(127 - 14, L'r');
  const std::wstring type_128 = L"application/x-" + std::wstring(128 - 14, L's');
  struct Value {
    HKEY root;
    const wchar_t* key;
    std::wstring content_type;
  };
  const Value strings[] = {
      {machine_.get(), L".qra", L"application/x-qra-machine"},
      {user_.get(), L".qra", L"application/x-qra-user"},
      {machine_.get(), L".qrb", L"text/x-qrb; charset=utf-8"},
      // Registry names ignore case; the entry comes out in lower case.
      {machine_.get(), L".QRC", L"image/x-qrc"},
      // Not an extension: no leading dot, or nothing after it.
      {machine_.get(), L"qre", L"text/x-not-an-extension"},
      {machine_.get(), L".", L"text/x-only-a-dot"},
      // Around and past the reader's first buffer of 128 characters.
      {machine_.get(), L".qrg", long_type},
      {user_.get(), L".qrh", type_127},
      {user_.get(), L".qri", type_128},
      {user_.get(), L".qrj", L"text/x-caf\u00e9"},
      // A NUL inside the value stays, for the caller to judge the whole
      // value; extra NULs at the end, as careless writers store them, go.
      {user_.get(), L".qrl", std::wstring(L"text/x-qrl\0\r\nX: y", 17)},
      {user_.get(), L".qrm", std::wstring(L"image/x-qrm\0\0\0", 14)},
      {user_.get(), L".qrn", std::wstring(L"\0image/x-qrn", 12)},
  };
  for (const Value& v : strings) {
    ASSERT_EQ(SetString(v.root, v.key, L"Content Type", v.content_type), ERROR_SUCCESS);
  }
  // A key with other values but no type, and a type of the wrong kind.
  ASSERT_EQ(SetString(machine_.get(), L".qrd", L"PerceivedType", L"text"), ERROR_SUCCESS);
  // A type one level down, which a name with a backslash must not reach.
  ASSERT_EQ(SetString(machine_.get(), L".qrk\\x", L"Content Type", L"text/x-nested"),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(machine_.get(), L".qrd", nullptr, L"qrdfile"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(machine_.get(), L".qrf", L"Content Type", 42), ERROR_SUCCESS);

  struct Case {
    const char* extension;
    std::vector<RegisteredMediaType> both;  // machine's first, then the user's
    std::vector<RegisteredMediaType> machine_only;
    std::vector<RegisteredMediaType> user_only;
  };
  const std::string long_utf8 = "application/x-" + std::string(300, 'q');
  const std::string utf8_127 = "application/x-" + std::string(127 - 14, 'r');
  const std::string utf8_128 = "application/x-" + std::string(128 - 14, 's');
  const Case cases[] = {
      {".qra",
       {{".qra", "application/x-qra-machine"}, {".qra", "application/x-qra-user"}},
       {{".qra", "application/x-qra-machine"}},
       {{".qra", "application/x-qra-user"}}},
      // Registry names ignore case; the entry comes out in lower case.
      {".QRA",
       {{".qra", "application/x-qra-machine"}, {".qra", "application/x-qra-user"}},
       {{".qra", "application/x-qra-machine"}},
       {{".qra", "application/x-qra-user"}}},
      {".qrc", {{".qrc", "image/x-qrc"}}, {{".qrc", "image/x-qrc"}}, {}},
      {".qrb",
       {{".qrb", "text/x-qrb; charset=utf-8"}},
       {{".qrb", "text/x-qrb; charset=utf-8"}},
       {}},
      {".qrg", {{".qrg", long_utf8}}, {{".qrg", long_utf8}}, {}},
      {".qrh", {{".qrh", utf8_127}}, {}, {{".qrh", utf8_127}}},
      {".qri", {{".qri", utf8_128}}, {}, {{".qri", utf8_128}}},
      {".qrj", {{".qrj", "text/x-caf\xC3\xA9"}}, {}, {{".qrj", "text/x-caf\xC3\xA9"}}},
      {".qrl",
       {{".qrl", std::string("text/x-qrl\0\r\nX: y", 17)}},
       {},
       {{".qrl", std::string("text/x-qrl\0\r\nX: y", 17)}}},
      {".qrm", {{".qrm", "image/x-qrm"}}, {}, {{".qrm", "image/x-qrm"}}},
      {".qrn",
       {{".qrn", std::string("\0image/x-qrn", 12)}},
       {},
       {{".qrn", std::string("\0image/x-qrn", 12)}}},
      // No type, a type that is not a string, nothing registered.
      {".qrd", {}, {}, {}},
      {".qrf", {}, {}, {}},
      {".qrz", {}, {}, {}},
      // Not an extension, or not a key directly under the roots.
      {"qre", {}, {}, {}},
      {".", {}, {}, {}},
      {"", {}, {}, {}},
      {".qrk\\x", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(Describe(RegisteredMediaTypesFrom(machine_.get(), user_.get(), c.extension)),
              Describe(c.both));
    EXPECT_EQ(Describe(RegisteredMediaTypesFrom(machine_.get(), nullptr, c.extension)),
              Describe(c.machine_only));
    EXPECT_EQ(Describe(RegisteredMediaTypesFrom(nullptr, user_.get(), c.extension)),
              Describe(c.user_only));
    EXPECT_TRUE(RegisteredMediaTypesFrom(nullptr, nullptr, c.extension).empty());
  }
}

// A hostile user's value comes after the machine's usable one, each whole.
TEST_F(RegisteredMediaTypesFromTest, HostileValuesAreHandedOverWhole) {
  ASSERT_EQ(SetString(machine_.get(), L".qrmixed", L"Content Type", L"application/x-machine"),
            ERROR_SUCCESS);
  for (const Hostile& h : HostileValues()) {
    SCOPED_TRACE(h.what);
    for (const wchar_t* ext : {L".qrhostile", L".qrmixed"}) {
      ASSERT_EQ(SetString(user_.get(), ext, L"Content Type", h.stored), ERROR_SUCCESS);
    }
    EXPECT_EQ(Describe(RegisteredMediaTypesFrom(machine_.get(), user_.get(), ".qrhostile")),
              Describe({{".qrhostile", h.read}}));
    EXPECT_EQ(Describe(RegisteredMediaTypesFrom(machine_.get(), user_.get(), ".qrmixed")),
              Describe({{".qrmixed", "application/x-machine"}, {".qrmixed", h.read}}));
  }
}

// The system's reader takes the user's classes: a key added there shows,
// later than any machine entry for the same extension.
class RegisteredMediaTypesTest : public testing::Test {
 protected:
  void SetUp() override {
    extension_ = L".qrtest" + std::to_wstring(::GetCurrentProcessId());
    path_ = L"Software\\Classes\\" + extension_;
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  void TearDown() override {
    EXPECT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()), ERROR_SUCCESS);
  }

  std::wstring extension_;
  std::wstring path_;
};

TEST_F(RegisteredMediaTypesTest, PicksUpTheUsersClasses) {
  const std::string extension(extension_.begin(), extension_.end());  // ASCII
  ASSERT_TRUE(RegisteredMediaTypes(extension).empty()) << "already registered before the test";
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, path_, L"Content Type", L"application/x-quillrelay-test"),
            ERROR_SUCCESS);
  EXPECT_EQ(Describe(RegisteredMediaTypes(extension)),
            Describe({{extension, "application/x-quillrelay-test"}}));
}

// The same through the system's reader, with the value where a program of
// the user would put it.
TEST_F(RegisteredMediaTypesTest, HostileValuesInTheUsersClassesAreHandedOverWhole) {
  const std::string extension(extension_.begin(), extension_.end());  // ASCII
  for (const Hostile& h : HostileValues()) {
    SCOPED_TRACE(h.what);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, path_, L"Content Type", h.stored), ERROR_SUCCESS);
    EXPECT_EQ(Describe(RegisteredMediaTypes(extension)), Describe({{extension, h.read}}));
  }
}

}  // namespace
}  // namespace quillrelay::os
