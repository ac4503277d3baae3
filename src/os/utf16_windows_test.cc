#include "os/utf16_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace quillrelay::os {
namespace {

// Reference encodings of one scalar value, written out from RFC 3629 and
// RFC 2781 so that the system's converter is checked against the standard.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(char32_t c, std::wstring* out) {
  if (c < 0x10000) {
    *out += static_cast<wchar_t>(c);
  } else {
    *out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    *out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

// Every scalar value, NUL included, in blocks: UTF-8 to UTF-16 gives the
// standard UTF-16, and back gives the very same bytes. Exhaustive, so no
// fuzzing is needed for the round trip of valid text.
TEST(Utf16Test, EveryScalarValueRoundTrips) {
  for (char32_t start = 0; start < 0x110000; start += 0x1000) {
    std::string utf8;
    std::wstring utf16;
    for (char32_t c = start; c < start + 0x1000; ++c) {
      if (c >= 0xD800 && c < 0xE000) continue;  // surrogates: not text
      AppendUtf8(c, &utf8);
      AppendUtf16(c, &utf16);
    }
    const std::wstring wide = Utf8ToWide(utf8);
    ASSERT_EQ(wide, utf16) << "block U+" << std::hex << static_cast<unsigned>(start);
    ASSERT_EQ(WideToUtf8(wide), utf8) << "block U+" << std::hex << static_cast<unsigned>(start);
  }
}

TEST(Utf16Test, BrokenInputBecomesReplacementCharacter) {
  EXPECT_EQ(WideToUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(WideToUtf8(std::wstring(L"a") + wchar_t(0xDC00)), "a\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToWide("a\xFF"
                       "b"),
            std::wstring(L"a") + wchar_t(0xFFFD) + L"b");
  EXPECT_EQ(Utf8ToWide(""), L"");
  EXPECT_EQ(WideToUtf8(L""), "");
}

}  // namespace
}  // namespace quillrelay::os
