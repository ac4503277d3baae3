#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay {
namespace {

struct FoldCase {
  std::string text;
  std::string ascii_name;
  bool want;
};

// The JSON key reader and the charset labels of encoded words used to fold
// case each its own way; the one comparison must give both what simple case
// folding gives.
TEST(EqualsUnderCaseFoldingTest, Table) {
  const FoldCase cases[] = {
      {"utf-8", "utf-8", true},
      {"UTF-8", "utf-8", true},
      {"Us-AsCiI", "us-ascii", true},
      {"accesstoken", "AccessToken", true},
      {"ACCESSTOKEN", "AccessToken", true},
      {"", "", true},
      // U+017F LATIN SMALL LETTER LONG S folds to "s".
      {"u\xC5\xBF-ascii", "us-ascii", true},
      {"\xC5\xBF\xC5\xBFl", "ssl", true},
      // U+212A KELVIN SIGN folds to "k". The key reader took it so, the
      // charset comparison did not: no label it knows ("utf-8",
      // "iso-8859-1", "us-ascii") holds a "k", so no label reads otherwise.
      {"\xE2\x84\xAA"
       "ey",
       "key", true},
      {"\xE2\x84\xAA"
       "EY",
       "KEY", true},
      // Nothing else outside ASCII folds onto ASCII: not the dotted capital
      // I (U+0130, whose fold is two characters), not the fullwidth letters,
      // not the long s in its UTF-8 bytes taken one by one.
      {"\xC4\xB0"
       "d",
       "id", false},
      {"\xEF\xBD\x93sl", "ssl", false},
      {"\xC5", "s", false},
      {"\xBF", "s", false},
      // Lengths must match, in characters, either way.
      {"utf-8x", "utf-8", false},
      {"utf-", "utf-8", false},
      {"", "s", false},
      {"s", "", false},
      // Only letters have another case.
      {"utf_8", "utf-8", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" against \"" + c.ascii_name + "\"");
    EXPECT_EQ(EqualsUnderCaseFolding(c.text, c.ascii_name), c.want);
  }
}

}  // namespace
}  // namespace quillrelay
