#include "base/ascii.h"

#include <gtest/gtest.h>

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
      {"xxPdf", "pdf", 0, 2},      // the upper-case first letter comes first
      {"Pxpdf", "pdf", 0, 2},      // ... and fails; the lower-case one matches
      {"xpdpdf", "pdf", 0, 3},     // a partial match, then the whole one
      {"ppdf", "pdf", 0, 1},       // candidates next to each other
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

}  // namespace
}  // namespace quillrelay
