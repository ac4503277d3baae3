#include "os/process.h"

#include <gtest/gtest.h>

// stdlib.h first: corecrt_startup.h needs its declarations.
// clang-format off
#include <stdlib.h>
#include <corecrt_startup.h>
// clang-format on

#include <cwchar>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "os/command_line.h"
#include "os/utf16_windows.h"
#include "os/win32_windows.h"

// After windows.h, whose types they use.
#include <shellapi.h>
#include <winternl.h>

namespace quillrelay::os {
namespace {

std::string Narrow(std::wstring_view text) { return WideToUtf8(text); }

// The system's own reading of `line`.
std::vector<std::wstring> SystemSplit(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  if (argv == nullptr) return {L"<CommandLineToArgvW failed>"};
  std::vector<std::wstring> out(argv, argv + argc);
  ::LocalFree(argv);
  return out;
}

// Our splitter must read every line as Windows' own CommandLineToArgvW
// does: the C runtime of other programs and the scrub depend on one reading.
TEST(SplitCommandLineTest, AgreesWithCommandLineToArgvW) {
  // The empty line is left out: CommandLineToArgvW answers it with the
  // path of the running program instead of splitting it.
  const wchar_t* lines[] = {
      L"q.exe",
      L"q.exe a b",
      L"\"C:\\Program Files\\q.exe\" abc",
      L"\"C:\\dir\\\"abc def",
      L"C:\\dir\\q.exe\tabc",
      L"q.exe \"a b\" c",
      L"q.exe a\"b c\"d e",
      // Backslash runs before a quote: 2n+1 give a literal quote...
      L"q.exe a\\\"b",
      L"q.exe a\\\\\\\"b",
      L"q.exe \"a\\\"b\" c",
      // ...2n open or close a quoted part.
      L"q.exe a\\\\\"b c\" d",
      L"q.exe \"C:\\dir\\\\\" next",
      // Backslashes elsewhere, trailing ones included.
      L"q.exe C:\\dir\\ x\\\\ \\\\\\",
      L"q.exe \\\\server\\share\\f.txt",
      // Two quotes inside a quoted part.
      L"q.exe \"a\"\"b c\" d",
      L"q.exe \"\"\"a\"\"\" b",
      // Empty arguments.
      L"q.exe \"\"",
      L"q.exe \"\" x \"\"",
      L"q.exe a\"\"b",
      // Blanks: tabs, runs, at the end.
      L"q.exe \t a\t\tb \t",
      // Base64 and characters outside ASCII (and outside the BMP).
      L"q.exe eyJ0byI6InjDqSJ9+/= \u00e9\u4e2d \"\u00fc ber\" \U0001F600",
      // An unclosed quote runs to the end of the line.
      L"q.exe \"a b c",
      L"q.exe a \"b\\\" c",
      L"\"C:\\unclosed program name a b",
      // Blanks before the program name: an empty program name.
      L"  q.exe a",
      L"\tq.exe a",
      // Quotes next to each other outside and inside quoted parts.
      L"q.exe \"a\"b\"c d\" e",
      L"q.exe \"\"\"\" x",
      L"q.exe a\\\\\\\\\"b c\"",
  };
  for (const wchar_t* line : lines) {
    SCOPED_TRACE(Narrow(line));
    EXPECT_EQ(SplitCommandLine(line), SystemSplit(line));
  }
}

// The test process's own command line, read by CommandLineArguments, the
// program name first.
TEST(CommandLineArgumentsTest, OwnProcessAgreesWithTheSystem) {
  const wchar_t* line = ::GetCommandLineW();
  ASSERT_NE(line, nullptr);
  std::vector<std::string> want;
  for (const std::wstring& argument : SystemSplit(line)) want.push_back(Narrow(argument));
  const std::vector<std::string> got = CommandLineArguments(RawArguments{});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, want);
  const std::string program = AsciiLower(got[0]);
  EXPECT_NE(program.find("qr_os_test"), std::string::npos) << got[0];
}

// The scrub is seen from outside: a child copy of this executable scrubs
// argument 2 of its own command line, and this process reads the child's
// command line the way a process list does.
constexpr wchar_t kChildVariable[] = L"QUILLRELAY_SCRUB_CHILD";
constexpr DWORD kWaitMs = 30'000;

std::wstring EventName(const std::wstring& token, const wchar_t* what) {
  return L"Local\\quillrelay-scrub-" + token + L"-" + what;
}

// A handle closed on destruction.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Runs only when started by ScrubArgumentTest, which names the events to
// use in the environment.
TEST(ScrubChild, ScrubsItsOwnCommandLine) {
  wchar_t token[64] = {};
  const DWORD n = ::GetEnvironmentVariableW(kChildVariable, token, 64);
  if (n == 0 || n >= 64) GTEST_SKIP() << "runs only as the child of ScrubArgumentTest";
  Handle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, EventName(token, L"ready").c_str()));
  Handle done(::OpenEventW(SYNCHRONIZE, FALSE, EventName(token, L"done").c_str()));
  ASSERT_NE(ready.get(), nullptr);
  ASSERT_NE(done.get(), nullptr);

  RawArguments raw{};
  ScrubArgument(raw, 2);
  // Its own reading changes too: the argument is all x, the others stay.
  const std::vector<std::string> arguments = CommandLineArguments(raw);
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments[1], "--gtest_filter=ScrubChild.*");
  EXPECT_EQ(arguments[2], "xxxxxxxxxxxx");
  EXPECT_EQ(arguments[3], "tail");
  // Every copy the process keeps shows it overwritten too: the system's
  // narrow line and the C runtime's lines and vectors (this program has a
  // narrow main, so the runtime built the narrow ones; the wide ones only
  // where it keeps them).
  struct Copy {
    const char* name;
    std::string text;
  };
  std::vector<Copy> copies = {{"GetCommandLineA", ::GetCommandLineA()}};
  if (_acmdln != nullptr) copies.push_back({"_acmdln", _acmdln});
  if (_wcmdln != nullptr) copies.push_back({"_wcmdln", Narrow(_wcmdln)});
  if (__argv != nullptr && __argc > 2) copies.push_back({"__argv[2]", __argv[2]});
  if (__wargv != nullptr && __argc > 2) copies.push_back({"__wargv[2]", Narrow(__wargv[2])});
  EXPECT_GE(copies.size(), 3u) << "the runtime kept neither command line nor argv";
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.name);
    EXPECT_EQ(copy.text.find("cret"), std::string::npos) << copy.text;
    EXPECT_NE(copy.text.find("xxxx"), std::string::npos) << copy.text;
  }

  ASSERT_TRUE(::SetEvent(ready.get()));
  EXPECT_EQ(::WaitForSingleObject(done.get(), kWaitMs), WAIT_OBJECT_0);
}

// ProcessCommandLineInformation (Windows 8.1 and later): a UNICODE_STRING
// followed by the text it points at.
constexpr int kProcessCommandLineInformation = 60;

// The command line of `process`, read as a process list reads it.
bool ReadCommandLine(HANDLE process, std::wstring* out, std::string* route) {
  std::vector<ULONG_PTR> buffer(64 * 1024 / sizeof(ULONG_PTR));
  ULONG size = 0;
  NTSTATUS status = ::NtQueryInformationProcess(
      process, static_cast<PROCESSINFOCLASS>(kProcessCommandLineInformation), buffer.data(),
      static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), &size);
  if (status >= 0) {
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    out->assign(text->Buffer, text->Length / sizeof(wchar_t));
    *route = "ProcessCommandLineInformation";
    return true;
  }
  // Otherwise from the process parameters block in the child's memory.
  *route = "process parameters block";
  PROCESS_BASIC_INFORMATION info{};
  if (::NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, &size) <
      0) {
    return false;
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  SIZE_T got = 0;
  if (!::ReadProcessMemory(process, info.PebBaseAddress, &peb, sizeof peb, &got) ||
      !::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &got)) {
    return false;
  }
  std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                           text.size() * sizeof(wchar_t), &got)) {
    return false;
  }
  *out = std::move(text);
  return true;
}

// This process's environment with the child's variable added.
std::vector<wchar_t> ChildEnvironment(const std::wstring& token) {
  std::vector<wchar_t> block;
  if (wchar_t* env = ::GetEnvironmentStringsW(); env != nullptr) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
      block.insert(block.end(), p, p + std::wcslen(p) + 1);
    }
    ::FreeEnvironmentStringsW(env);
  }
  const std::wstring variable = std::wstring(kChildVariable) + L"=" + token;
  block.insert(block.end(), variable.c_str(), variable.c_str() + variable.size() + 1);
  block.push_back(L'\0');
  return block;
}

// Ends the child if the test leaves early.
class Child {
 public:
  explicit Child(const PROCESS_INFORMATION& pi) : pi_(pi) {}
  ~Child() {
    if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(pi_.hProcess, 99);
      ::WaitForSingleObject(pi_.hProcess, 5000);
    }
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  HANDLE process() const { return pi_.hProcess; }

 private:
  PROCESS_INFORMATION pi_;
};

TEST(ScrubArgumentTest, OtherProcessesSeeTheArgumentOverwritten) {
  std::wstring exe(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  ASSERT_GT(length, 0u);
  exe.resize(length);

  const std::wstring token =
      std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
  Handle ready(::CreateEventW(nullptr, TRUE, FALSE, EventName(token, L"ready").c_str()));
  Handle done(::CreateEventW(nullptr, TRUE, FALSE, EventName(token, L"done").c_str()));
  ASSERT_NE(ready.get(), nullptr);
  ASSERT_NE(done.get(), nullptr);

  // Argument 2 is the secret: a blank and an escaped quote inside quotes,
  // twelve characters as written.
  const std::wstring head = L"\"" + exe + L"\"  --gtest_filter=ScrubChild.*\t";
  const std::wstring secret = L"\"se cret\\\"x\"";
  const std::wstring tail = L"   tail";
  std::wstring line = head + secret + tail;
  std::vector<wchar_t> environment = ChildEnvironment(token);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                               nullptr, &startup, &pi))
      << "CreateProcessW: " << ::GetLastError();
  Child child(pi);

  const HANDLE waits[] = {ready.get(), child.process()};
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, kWaitMs);
  ASSERT_NE(woke, WAIT_OBJECT_0 + 1) << "the child ended before scrubbing";
  ASSERT_EQ(woke, WAIT_OBJECT_0) << "the child did not scrub in time";

  std::wstring seen;
  std::string route;
  ASSERT_TRUE(ReadCommandLine(child.process(), &seen, &route)) << ::GetLastError();
  SCOPED_TRACE(route);
  EXPECT_EQ(Narrow(seen), Narrow(head + std::wstring(secret.size(), L'x') + tail));
  EXPECT_EQ(seen.find(L"se cret"), std::wstring::npos);
  EXPECT_EQ(seen.find(L"cret"), std::wstring::npos);

  ASSERT_TRUE(::SetEvent(done.get()));
  ASSERT_EQ(::WaitForSingleObject(child.process(), kWaitMs), WAIT_OBJECT_0);
  DWORD status = 1;
  ASSERT_TRUE(::GetExitCodeProcess(child.process(), &status));
  EXPECT_EQ(status, 0u) << "the child's own checks failed";
}

}  // namespace
}  // namespace quillrelay::os
