#include "base/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillrelay {
namespace {

TEST(AsciiTest, FindIgnoreCase) {
  constexpr size_t kNone = std::string_view::npos;
  struct Case {
    std::string_view haystack;
    std::string_view needle;
    size_t from;
    size_t want;
  };
  const Case cases[] = {
      {"application/pdf pdf", "pdf", 0, 12},
      {"APPLICATION/PDF", "pdf", 0, 12},
      {"xxPdf", "pdf", 0, 2},   // the upper-case first letter comes first
      {"Pxpdf", "pdf", 0, 2},   // ... and fails; the lower-case one matches
      {"xpdpdf", "pdf", 0, 3},  // a partial match, then the whole one
      {"ppdf", "pdf", 0, 1},    // candidates next to each other
      {"PPDF", "pdf", 0, 1},
      {"Pdf pdf", "pdf", 1, 4},    // from a position on
      {"a.PDF", ".pdf", 0, 1},     // a first character that is not a letter
      {"pd", "pdf", 0, kNone},     // the needle runs past the end
      {"x pdf", "pdf", 3, kNone},  // only part of it after `from`
      {"pdf", "pdf", 1, kNone},
      {"abc", "", 0, 0},
      {"abc", "", 3, 3},
      {"abc", "", 4, kNone},
      {"", "a", 0, kNone},
      {"a\xC3\xA9", "\xC3\x89", 0, kNone},  // letters beyond ASCII keep their case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + std::string(c.needle));
    EXPECT_EQ(FindIgnoreCase(c.haystack, c.needle, c.from), c.want);
  }
}

TEST(AsciiTest, TrimTakesOnlyTheNamedBlanks) {
  struct Case {
    std::string_view text;
    std::string_view blanks;
    std::string_view left, right, both;
  };
  const Case cases[] = {
      {" \ta b\t ", " \t", "a b\t ", " \ta b", "a b"},
      {" \ta b\t ", " ", "\ta b\t ", " \ta b\t", "\ta b\t"},  // a tab stays
      {"\r\n x \r\n", " \t", "\r\n x \r\n", "\r\n x \r\n", "\r\n x \r\n"},
      {" \t \t", " \t", "", "", ""},  // blanks only
      {"", " \t", "", "", ""},
      {"x", "", "x", "x", "x"},  // no blanks named: nothing goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " without " +
                 ::testing::PrintToString(std::string(c.blanks)));
    EXPECT_EQ(TrimLeft(c.text, c.blanks), c.left);
    EXPECT_EQ(TrimRight(c.text, c.blanks), c.right);
    EXPECT_EQ(Trim(c.text, c.blanks), c.both);
  }
}

TEST(AsciiTest, HexDigitValue) {
  struct Case {
    char c;
    int either;
    int upper_only;
  };
  const Case cases[] = {
      {'0', 0, 0},   {'9', 9, 9},   {'A', 10, 10}, {'F', 15, 15},  {'a', 10, -1},
      {'f', 15, -1}, {'G', -1, -1}, {'g', -1, -1}, {'/', -1, -1},  {':', -1, -1},
      {'@', -1, -1}, {'`', -1, -1}, {' ', -1, -1}, {'\0', -1, -1}, {'\xC1', -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.c));
    EXPECT_EQ(HexDigitValue(c.c), c.either);
    EXPECT_EQ(HexDigitValue(c.c, HexCase::kUpperOnly), c.upper_only);
    EXPECT_EQ(IsAsciiHexDigit(c.c), c.either >= 0);
  }
}

TEST(AsciiTest, ParseDecimal) {
  constexpr uint64_t kMax64 = UINT64_MAX;
  struct Case {
    std::string_view text;
    uint64_t max;
    size_t max_digits;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 65535, kAnyLength, 0},
      {"65535", 65535, kAnyLength, 65535},
      {"65536", 65535, kAnyLength, std::nullopt},
      {"0000000000000000000000080", 65535, kAnyLength, 80},  // leading zeros pass ...
      {"000080", 65535, 5, std::nullopt},                    // ... unless they run too long
      {"00080", 65535, 5, 80},
      {"", 65535, kAnyLength, std::nullopt},
      {"+1", 65535, kAnyLength, std::nullopt},
      {"-1", 65535, kAnyLength, std::nullopt},
      {" 1", 65535, kAnyLength, std::nullopt},
      {"1 ", 65535, kAnyLength, std::nullopt},
      {"0x1", 65535, kAnyLength, std::nullopt},
      {std::string_view("1\0", 2), 65535, kAnyLength, std::nullopt},
      {"9", 8, kAnyLength, std::nullopt},  // a single digit above the limit
      {"8", 8, kAnyLength, 8},
      {"0", 0, kAnyLength, 0},
      {"1", 0, kAnyLength, std::nullopt},
      {"18446744073709551615", kMax64, kAnyLength, kMax64},
      {"18446744073709551616", kMax64, kAnyLength, std::nullopt},  // one past 2^64 - 1
      {"99999999999999999999", kMax64, kAnyLength, std::nullopt},  // would wrap around
      {"9223372036854775808", uint64_t{1} << 63, kAnyLength, uint64_t{1} << 63},
      {"9223372036854775808", (uint64_t{1} << 63) - 1, kAnyLength, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " max " + std::to_string(c.max) +
                 " digits " + std::to_string(c.max_digits));
    EXPECT_EQ(ParseDecimal(c.text, c.max, c.max_digits), c.want);
  }
}

}  // namespace
}  // namespace quillrelay
