#include "os/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillrelay::os {
namespace {

// The raw text of argument `index`, or "<none>".
std::wstring Argument(std::wstring_view line, int index) {
  size_t begin = 0, end = 0;
  if (!FindCommandLineArgument(line, index, &begin, &end)) return L"<none>";
  return std::wstring(line.substr(begin, end - begin));
}

TEST(FindCommandLineArgumentTest, Table) {
  struct Case {
    const wchar_t* line;
    int index;
    const wchar_t* argument;
  };
  const Case cases[] = {
      {L"q.exe eyJzZXJ2ZXIiOiJ4In0= extra", 1, L"eyJzZXJ2ZXIiOiJ4In0="},
      {L"q.exe eyJzZXJ2ZXIiOiJ4In0= extra", 2, L"extra"},
      {L"q.exe eyJzZXJ2ZXIiOiJ4In0= extra", 3, L"<none>"},
      {L"q.exe", 1, L"<none>"},
      {L"q.exe   ", 1, L"<none>"},
      {L"q.exe \t  abc\t def", 1, L"abc"},
      {L"q.exe \t  abc\t def", 2, L"def"},
      // Program name in quotes: its blanks do not split it.
      {L"\"C:\\Program Files\\q.exe\" abc", 0, L"\"C:\\Program Files\\q.exe\""},
      {L"\"C:\\Program Files\\q.exe\" abc", 1, L"abc"},
      // No blank needed after the quoted program name; no escapes in it.
      {L"\"C:\\dir\\\"abc def", 1, L"abc"},
      {L"C:\\q.exe abc", 0, L"C:\\q.exe"},
      {L"q.exe \"a b\" c", 1, L"\"a b\""},
      {L"q.exe \"a b\" c", 2, L"c"},
      {L"q.exe a\"b c\"d e", 1, L"a\"b c\"d"},
      {L"q.exe a\"b c\"d e", 2, L"e"},
      // Odd backslash run: a literal quote, quoting unchanged.
      {L"q.exe a\\\"b c", 1, L"a\\\"b"},
      {L"q.exe a\\\\\\\"b c", 1, L"a\\\\\\\"b"},
      // Even run: the quote opens a quoted part.
      {L"q.exe a\\\\\"b c\" d", 1, L"a\\\\\"b c\""},
      {L"q.exe a\\\\\"b c\" d", 2, L"d"},
      // Backslashes not before a quote are plain characters.
      {L"q.exe C:\\dir\\ x", 1, L"C:\\dir\\"},
      // Two quotes inside a quoted part: one literal quote, quoting ends.
      {L"q.exe \"a\"\"b c\" d", 1, L"\"a\"\"b"},
      {L"q.exe \"a\"\"b c\" d", 2, L"c\" d"},
      {L"q.exe \"\" x", 1, L"\"\""},
      {L"q.exe \"\" x", 2, L"x"},
      // An unclosed quote runs to the end of the line.
      {L"q.exe \"a b c", 1, L"\"a b c"},
      {L"q.exe \"a b c", 2, L"<none>"},
      {L"q.exe x", -1, L"<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << std::string(c.line, c.line + wcslen(c.line))
                                    << ", index " << c.index);
    EXPECT_EQ(Argument(c.line, c.index), c.argument);
    // The narrow copy of the same line (GetCommandLineA's, the C
    // runtime's) gives the same span.
    const std::wstring wide(c.line);
    const std::string narrow(wide.begin(), wide.end());
    size_t begin = 0, end = 0, wide_begin = 0, wide_end = 0;
    const bool found = FindCommandLineArgument(narrow, c.index, &begin, &end);
    ASSERT_EQ(found, FindCommandLineArgument(wide, c.index, &wide_begin, &wide_end));
    if (found) {
      EXPECT_EQ(begin, wide_begin);
      EXPECT_EQ(end, wide_end);
    }
  }
}

// Overwriting an argument's span must not move the other arguments: the
// scrubbed line still splits the same way around it.
TEST(FindCommandLineArgumentTest, OverwritingKeepsTheOtherArguments) {
  const wchar_t* lines[] = {
      L"\"C:\\Program Files\\q.exe\" \"a b\\\"\" second \"th ird\"",
      L"q.exe a\\\\\"b c\" d e",
      L"q.exe \"a\"\"b c\" d",
  };
  for (const wchar_t* line : lines) {
    for (int index = 1; index <= 2; ++index) {
      SCOPED_TRACE(index);
      std::wstring scrubbed = line;
      size_t begin = 0, end = 0;
      ASSERT_TRUE(FindCommandLineArgument(scrubbed, index, &begin, &end));
      for (size_t i = begin; i < end; ++i) scrubbed[i] = L'x';
      EXPECT_EQ(Argument(scrubbed, index), std::wstring(end - begin, L'x'));
      for (int other = 0; other <= 4; ++other) {
        if (other != index) {
          EXPECT_EQ(Argument(scrubbed, other), Argument(line, other)) << "argument " << other;
        }
      }
    }
  }
}

// What each argument means once quotes and escapes are taken out, as the
// program sees it.
TEST(SplitCommandLineTest, Table) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> want;
  };
  const Case cases[] = {
      {L"", {}},
      {L"q.exe", {L"q.exe"}},
      {L"\"C:\\Program Files\\q.exe\" abc", {L"C:\\Program Files\\q.exe", L"abc"}},
      {L"\"C:\\dir\\\"abc def", {L"C:\\dir\\", L"abc", L"def"}},
      {L"q.exe \"\"", {L"q.exe", L""}},
      {L"q.exe \"\" x", {L"q.exe", L"", L"x"}},
      {L"q.exe \"a b\" c", {L"q.exe", L"a b", L"c"}},
      {L"q.exe a\"b c\"d e", {L"q.exe", L"ab cd", L"e"}},
      // 2n+1 backslashes before a quote: n backslashes and a literal quote.
      {L"q.exe a\\\"b", {L"q.exe", L"a\"b"}},
      {L"q.exe a\\\\\\\"b", {L"q.exe", L"a\\\"b"}},
      // 2n: n backslashes, and the quote opens a quoted part.
      {L"q.exe a\\\\\"b c\" d", {L"q.exe", L"a\\b c", L"d"}},
      // Backslashes elsewhere stay as they are, trailing ones too.
      {L"q.exe C:\\dir\\ x\\\\", {L"q.exe", L"C:\\dir\\", L"x\\\\"}},
      // Two quotes inside a quoted part: one quote, and quoting ends.
      {L"q.exe \"a\"\"b c\" d", {L"q.exe", L"a\"b", L"c d"}},
      {L"q.exe \"a b c", {L"q.exe", L"a b c"}},
      {L"q.exe \t a\t\tb ", {L"q.exe", L"a", L"b"}},
      // Base64 and non-ASCII text pass untouched.
      {L"q.exe eyJ0byI6InjDqSJ9+/= \u00e9\u4e2d",
       {L"q.exe", L"eyJ0byI6InjDqSJ9+/=", L"\u00e9\u4e2d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << std::string(c.line, c.line + wcslen(c.line)));
    EXPECT_EQ(SplitCommandLine(c.line), c.want);
  }
}

// The scrub overwrites exactly the span that the splitter read argument 1
// from: after it, argument 1 is all x and as long as the raw span was.
TEST(SplitCommandLineTest, AgreesWithFindCommandLineArgument) {
  const wchar_t* lines[] = {
      L"q.exe \"a b\\\"\" second",
      L"\"C:\\x y\\q.exe\" a\\\\\"b c\" d",
      L"q.exe \"a\"\"b c\" d",
      L"q.exe \"\" d",
  };
  for (const wchar_t* line : lines) {
    SCOPED_TRACE(std::string(line, line + wcslen(line)));
    size_t begin = 0, end = 0;
    ASSERT_TRUE(FindCommandLineArgument(line, 1, &begin, &end));
    std::wstring raw(line + begin, line + end);
    EXPECT_EQ(UnquoteArgument(raw), SplitCommandLine(line).at(1));
  }
}

}  // namespace
}  // namespace quillrelay::os
