#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "os/process_windows.h"

namespace quillrelay::os {
namespace {

// Stands in for a standard handle: a console (taking UTF-16 text, at most
// `console_limit` units per call, as a busy console may) or a pipe (taking
// bytes, at most `pipe_limit` per call).
struct FakeHandle {
  bool console = false;
  size_t console_limit = SIZE_MAX;
  size_t pipe_limit = SIZE_MAX;
  bool fail = false;
  std::vector<std::wstring> console_calls;
  std::vector<std::string> pipe_calls;

  StdHandleOps Ops() {
    return StdHandleOps{
        [this](void*) { return console; },
        [this](void*, std::wstring_view text, size_t* written) {
          if (fail) return false;
          size_t n = std::min(text.size(), console_limit);
          console_calls.emplace_back(text.substr(0, n));
          *written = n;
          return true;
        },
        [this](void*, std::string_view bytes, size_t* written) {
          if (fail) return false;
          size_t n = std::min(bytes.size(), pipe_limit);
          pipe_calls.emplace_back(bytes.substr(0, n));
          *written = n;
          return true;
        },
    };
  }

  std::wstring ConsoleText() const {
    std::wstring all;
    for (const std::wstring& call : console_calls) all += call;
    return all;
  }
};

// The bytes of a log line in Spanish and beyond the Basic Multilingual
// Plane, and the UTF-16 a console must be given for it, whatever its code
// page: "ñ" is one unit, "中" one, "😀" a surrogate pair.
const char kUtf8[] =
    "2026/12/17 05:00:00 el campo to no puede estar vac\xC3\xADo \xC3\xB1 \xE4\xB8\xAD "
    "\xF0\x9F\x98\x80\n";
const wchar_t kUtf16[] =
    L"2026/12/17 05:00:00 el campo to no puede estar vac\u00EDo \u00F1 \u4E2D \U0001F600\n";

TEST(WriteStdHandleTest, ConsoleGetsUtf16) {
  FakeHandle h;
  h.console = true;
  ASSERT_TRUE(WriteStdHandle(nullptr, kUtf8, h.Ops()));
  EXPECT_TRUE(h.pipe_calls.empty());
  ASSERT_EQ(h.console_calls.size(), 1u);
  EXPECT_EQ(h.console_calls[0], kUtf16);
}

TEST(WriteStdHandleTest, RedirectedGetsTheBytesInOneWrite) {
  FakeHandle h;
  ASSERT_TRUE(WriteStdHandle(nullptr, kUtf8, h.Ops()));
  EXPECT_TRUE(h.console_calls.empty());
  ASSERT_EQ(h.pipe_calls.size(), 1u);
  EXPECT_EQ(h.pipe_calls[0], kUtf8);
}

// Partial writes are continued where they stopped, on both kinds.
TEST(WriteStdHandleTest, PartialWritesAreCompleted) {
  FakeHandle pipe;
  pipe.pipe_limit = 7;
  ASSERT_TRUE(WriteStdHandle(nullptr, kUtf8, pipe.Ops()));
  std::string bytes;
  for (const std::string& call : pipe.pipe_calls) bytes += call;
  EXPECT_EQ(bytes, kUtf8);
  EXPECT_GT(pipe.pipe_calls.size(), 1u);

  FakeHandle console;
  console.console = true;
  console.console_limit = 5;
  ASSERT_TRUE(WriteStdHandle(nullptr, kUtf8, console.Ops()));
  EXPECT_EQ(console.ConsoleText(), kUtf16);
}

// Long text reaches a console in pieces, each converted on its own; no
// piece may end inside a UTF-8 sequence, or the console would show two
// replacement characters where one letter was.
TEST(WriteStdHandleTest, LongConsoleTextNeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string unit;  // repeated to well past one piece
    std::wstring wide_unit;
  };
  const Case cases[] = {
      {"two-byte", "\xC3\xB1", L"\u00F1"},
      {"three-byte", "\xE4\xB8\xAD", L"\u4E2D"},
      {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"mixed", "a\xC3\xB1\xE4\xB8\xAD\xF0\x9F\x98\x80", L"a\u00F1\u4E2D\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::wstring want;
    while (text.size() < 100 * 1024) {
      text += c.unit;
      want += c.wide_unit;
    }
    FakeHandle h;
    h.console = true;
    ASSERT_TRUE(WriteStdHandle(nullptr, text, h.Ops()));
    EXPECT_GT(h.console_calls.size(), 1u);
    EXPECT_EQ(h.ConsoleText(), want);
    EXPECT_EQ(h.ConsoleText().find(L'\uFFFD'), std::wstring::npos);
  }
}

TEST(WriteStdHandleTest, FailuresAreReported) {
  for (bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "pipe");
    FakeHandle h;
    h.console = console;
    h.fail = true;
    EXPECT_FALSE(WriteStdHandle(nullptr, kUtf8, h.Ops()));
  }
  // A handle that takes nothing would otherwise be asked forever.
  for (bool console : {true, false}) {
    SCOPED_TRACE(console ? "stuck console" : "stuck pipe");
    FakeHandle stuck;
    stuck.console = console;
    stuck.console_limit = 0;
    stuck.pipe_limit = 0;
    EXPECT_FALSE(WriteStdHandle(nullptr, kUtf8, stuck.Ops()));
  }
}

}  // namespace
}  // namespace quillrelay::os
