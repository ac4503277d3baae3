#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay {
namespace {

struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(QuoteTest, EscapesLikePercentQ) {
  const QuoteCase kCases[] = {
      {"", "\"\""},
      {"plain text ~!", "\"plain text ~!\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"'single'", "\"'single'\""},
      {"%w %q %s", "\"%w %q %s\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1b\x1f", 4), "\"\\x00\\x01\\x1b\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate,
      // beyond U+10FFFF. Each byte is escaped on its own.
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xc3(", "\"\\xc3(\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      // Printable characters pass: letters, marks, numbers, symbols, and a
      // real U+FFFD.
      {"Jos\u00e9 \u00f1 \u65e5\u672c \U0001F600", "\"Jos\u00e9 \u00f1 "
                                                   "\u65e5\u672c "
                                                   "\U0001F600\""},
      {"e\u0301", "\"e\u0301\""},
      {"\u00bd\u20ac", "\"\u00bd\u20ac\""},
      {"\ufffd", "\"\ufffd\""},
      // Other non-printables: C1 controls, format characters, separators,
      // spaces other than U+0020, private use, unassigned.
      {"\u00a0", "\"\\u00a0\""},
      {"\u0085", "\"\\u0085\""},
      {"\u00ad", "\"\\u00ad\""},
      {"\u200b", "\"\\u200b\""},
      {"\u2028", "\"\\u2028\""},
      {"\u3000", "\"\\u3000\""},
      {"\ufeff", "\"\\ufeff\""},
      {"\ue000", "\"\\ue000\""},
      {"\U000E0001", "\"\\U000e0001\""},
      {"\U0010FFFF", "\"\\U0010ffff\""},
      {"a\tb\xfe\u00a0c", "\"a\\tb\\xfe\\u00a0c\""},
  };
  for (const QuoteCase& c : kCases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(Quote(c.text), c.quoted);
  }
}

TEST(WrapTest, PrefixesContextOnFailureOnly) {
  EXPECT_TRUE(Wrap("ctx", Error()).ok());
  Error inner = Error::Fail("connection refused");
  Error once = Wrap("dial", inner);
  ASSERT_TRUE(once.failed());
  EXPECT_EQ(once.text(), "dial: connection refused");
  EXPECT_EQ(Wrap("send", once).text(), "send: dial: connection refused");
  EXPECT_EQ(Wrap("", Error::Fail("")).text(), ": ");
}

}  // namespace
}  // namespace quillrelay
