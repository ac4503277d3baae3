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
      {"Jos\u00e9 \u00f1 \u65e5\u672c \U0001F600",
       "\"Jos\u00e9 \u00f1 "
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

TEST(QuoteTest, CutsAtTheLimit) {
  struct Case {
    std::string text;
    size_t limit;
    std::string quoted;
  };
  const Case kCases[] = {
      {"abcdef", 6, "\"abcdef\""},
      {"abcdef", 4, "\"abcd\"[... 2 bytes cut]"},
      // An escape is not split: "\x1b" takes four bytes of the limit.
      {"ab\x1b", 5, "\"ab\"[... 1 bytes cut]"},
      {"ab\x1b", 6, "\"ab\\x1b\""},
      // Nor is a character: "\u00e9" is two bytes of UTF-8.
      {"a\u00e9z", 2, "\"a\"[... 3 bytes cut]"},
      {"xyz", 0, "\"\"[... 3 bytes cut]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(Quote(c.text, c.limit), c.quoted);
  }
}

struct PeerCase {
  std::string text;
  std::string shown;        // ShowPeerText
  std::string shown_lines;  // ShowPeerLines
};

TEST(ShowPeerTextTest, ControlsBecomeEscapes) {
  const PeerCase kCases[] = {
      // Ordinary replies read exactly as sent, quotes and backslashes too.
      {"", "", ""},
      {"2.0.0 Ok: queued as 4Xyz1", "2.0.0 Ok: queued as 4Xyz1", "2.0.0 Ok: queued as 4Xyz1"},
      {"5.7.1 \"C:\\mail\" 'x' %s %q", "5.7.1 \"C:\\mail\" 'x' %s %q",
       "5.7.1 \"C:\\mail\" 'x' %s %q"},
      {"Jos\u00e9 \u65e5\u672c \U0001F600 \u00a0\u3000",
       "Jos\u00e9 \u65e5\u672c \U0001F600 \u00a0\u3000",
       "Jos\u00e9 \u65e5\u672c \U0001F600 \u00a0\u3000"},
      // Latin-1 text from an old server is not UTF-8, and not a control.
      {"Benutzer ung\xfcltig", "Benutzer ung\xfcltig", "Benutzer ung\xfcltig"},
      // The LF between reply lines.
      {"first\nsecond", "first\\nsecond", "first\nsecond"},
      // C0 controls, DEL.
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\a", "\\x1b]0;owned\\a"},
      {std::string("n\0ul\x01\x1f", 6), "n\\x00ul\\x01\\x1f", "n\\x00ul\\x01\\x1f"},
      {"cr\rtab\tff\fvt\vbs\b", "cr\\rtab\\tff\\fvt\\vbs\\b", "cr\\rtab\\tff\\fvt\\vbs\\b"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      // C1 controls written as UTF-8, and as bare bytes that are not UTF-8.
      {"\u0080\u0085\u009b2J\u009f", "\\u0080\\u0085\\u009b2J\\u009f",
       "\\u0080\\u0085\\u009b2J\\u009f"},
      {"\x9b"
       "2J\x80\x9f",
       "\\x9b"
       "2J\\x80\\x9f",
       "\\x9b"
       "2J\\x80\\x9f"},
      // The first byte of a broken sequence is shown as it is, a C1 byte
      // after it as an escape.
      {"\xc2\x41\xe2\x80\x9b", "\xc2\x41\xe2\x80\x9b", "\xc2\x41\xe2\x80\x9b"},
      {"\xe2\x9b", "\xe2\\x9b", "\xe2\\x9b"},
      // What reorders or breaks a line on screen.
      {"user\u202etxt.exe", "user\\u202etxt.exe", "user\\u202etxt.exe"},
      {"\u200e\u200f\u202a\u2066\u2069\u061c", "\\u200e\\u200f\\u202a\\u2066\\u2069\\u061c",
       "\\u200e\\u200f\\u202a\\u2066\\u2069\\u061c"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c"},
  };
  for (const PeerCase& c : kCases) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(ShowPeerText(c.text), c.shown);
    EXPECT_EQ(ShowPeerLines(c.text), c.shown_lines);
  }
}

TEST(ShowPeerTextTest, CutsPastTheLimit) {
  struct Case {
    std::string text;
    size_t limit;
    std::string shown;
  };
  const Case kCases[] = {
      {std::string(8192, 'x'), 8192, std::string(8192, 'x')},
      {std::string(8193, 'x'), 8192, std::string(8192, 'x') + "[... 1 bytes cut]"},
      {std::string(4000000, 'x'), 8192, std::string(8192, 'x') + "[... 3991808 bytes cut]"},
      // The limit counts shown bytes: escapes are four times their byte.
      {std::string(3000, '\x1b'), 8192,
       [] {
         std::string s;
         for (int i = 0; i < 2048; ++i) s += "\\x1b";
         return s + "[... 952 bytes cut]";
       }()},
      {"ab\x1b", 5, "ab[... 1 bytes cut]"},
      {"ab\u00e9", 3, "ab[... 2 bytes cut]"},
      {"abc", 0, "[... 3 bytes cut]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.text, 40));
    EXPECT_EQ(ShowPeerText(c.text, c.limit), c.shown);
  }
  // The default limit is the one above.
  EXPECT_EQ(ShowPeerLines(std::string(9000, 'y')), std::string(8192, 'y') + "[... 808 bytes cut]");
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
