#include "os/process.h"

// stdlib.h first: corecrt_startup.h needs its declarations.
// clang-format off
#include <stdlib.h>
#include <corecrt_startup.h>
// clang-format on

#include <memory>
#include <string>

#include "os/command_line.h"
#include "os/process_windows.h"
#include "os/thread.h"
#include "os/utf16_windows.h"
#include "os/win32_windows.h"

// After windows.h, whose types it uses.
#include <winternl.h>

namespace quillrelay::os {
namespace {

// Console writes go in pieces of at most this many UTF-8 bytes: older
// consoles refuse a WriteConsoleW much above 64 KiB of UTF-16.
constexpr size_t kConsoleChunk = 16 * 1024;

// Length of the longest prefix of `data` not over `limit` bytes that does
// not end inside a UTF-8 sequence (a split sequence would show as two
// replacement characters).
size_t Utf8Prefix(std::string_view data, size_t limit) {
  if (data.size() <= limit) return data.size();
  size_t n = limit;
  for (int back = 0; back < 3 && n > 0; ++back) {
    unsigned char c = static_cast<unsigned char>(data[n]);
    if ((c & 0xC0) != 0x80) break;  // data[n] starts a character
    --n;
  }
  return n > 0 ? n : limit;
}

bool WriteToConsole(void* handle, std::string_view data, const StdHandleOps& ops) {
  while (!data.empty()) {
    size_t take = Utf8Prefix(data, kConsoleChunk);
    std::wstring wide = Utf8ToWide(data.substr(0, take));
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      size_t written = 0;
      if (!ops.write_console(handle, rest, &written) || written == 0) return false;
      rest.remove_prefix(written);
    }
    data.remove_prefix(take);
  }
  return true;
}

const StdHandleOps& SystemOps() {
  static const StdHandleOps ops{
      [](void* handle) {
        DWORD mode = 0;
        return ::GetConsoleMode(handle, &mode) != 0;
      },
      [](void* handle, std::wstring_view text, size_t* written) {
        DWORD n = 0;
        bool ok =
            ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) != 0;
        *written = n;
        return ok;
      },
      [](void* handle, std::string_view bytes, size_t* written) {
        DWORD n = 0;
        bool ok =
            ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) != 0;
        *written = n;
        return ok;
      },
  };
  return ops;
}

bool WriteHandle(DWORD which, std::string_view data) {
  HANDLE handle = ::GetStdHandle(which);
  // A process started without standard handles (detached, or from a GUI
  // program) gets NULL here rather than an error.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return WriteStdHandle(handle, data, SystemOps());
}

}  // namespace

bool WriteStdHandle(void* handle, std::string_view data, const StdHandleOps& ops) {
  // Bytes written to a console are read in its code page (often 850 or
  // 1252), which garbles UTF-8; the wide call shows every character, in
  // whatever code page the console is set to. Pipes and files get the
  // UTF-8 bytes unchanged, in one write where the size allows, so that a
  // line is never split among other writers'.
  if (ops.is_console(handle)) return WriteToConsole(handle, data, ops);
  while (!data.empty()) {
    size_t chunk = data.size() > (1u << 30) ? (1u << 30) : data.size();
    size_t written = 0;
    if (!ops.write_file(handle, data.substr(0, chunk), &written) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

void PrepareStandardStreams() {
  // Nothing to do: files opened later get new handle values, never one of
  // the standard ones, and a write to a closed pipe fails with
  // ERROR_NO_DATA instead of raising a signal.
}

bool WriteStdout(std::string_view data) { return WriteHandle(STD_OUTPUT_HANDLE, data); }
bool WriteStderr(std::string_view data) { return WriteHandle(STD_ERROR_HANDLE, data); }

std::vector<std::string> CommandLineArguments(const RawArguments&) {
  // Our own splitter rather than the runtime's argv: the scrub below finds
  // the argument with the same rules, so it hides exactly what was read.
  const wchar_t* line = ::GetCommandLineW();
  std::vector<std::string> arguments;
  if (line == nullptr) return arguments;
  for (const std::wstring& argument : SplitCommandLine(line)) {
    arguments.push_back(WideToUtf8(argument));
  }
  return arguments;
}

namespace {

template <typename Char>
void ScrubLine(Char* line, size_t length, int index) {
  size_t begin = 0, end = 0;
  if (line == nullptr ||
      !FindCommandLineArgument(std::basic_string_view<Char>(line, length), index, &begin, &end)) {
    return;
  }
  // Only the argument's characters change, never the blanks around it, so
  // the line still splits into as many arguments.
  for (size_t i = begin; i < end; ++i) line[i] = Char('x');
}

template <typename Char>
void ScrubLine(Char* line, int index) {
  if (line != nullptr) ScrubLine(line, std::char_traits<Char>::length(line), index);
}

template <typename Char>
void ScrubVector(Char** argv, int index) {
  // The runtime's vectors end with a null pointer; never read past it.
  if (argv == nullptr) return;
  for (int i = 0; i < index; ++i) {
    if (argv[i] == nullptr) return;
  }
  Char* argument = argv[index];
  if (argument == nullptr) return;
  for (size_t i = 0, n = std::char_traits<Char>::length(argument); i < n; ++i)
    argument[i] = Char('x');
}

}  // namespace

void ScrubArgument(RawArguments& raw, int index) {
  if (index <= 0) return;
  // Other processes (Task Manager, WMI, Process Explorer) read the command
  // line from the process parameters block; GetCommandLineW returns that
  // same buffer on current systems, but a copy on some older ones, so both
  // are overwritten.
  PROCESS_BASIC_INFORMATION info{};
  ULONG size = 0;
  if (::NtQueryInformationProcess(::GetCurrentProcess(), ProcessBasicInformation, &info,
                                  sizeof info, &size) >= 0 &&
      info.PebBaseAddress != nullptr && info.PebBaseAddress->ProcessParameters != nullptr) {
    UNICODE_STRING& command_line = info.PebBaseAddress->ProcessParameters->CommandLine;
    ScrubLine(command_line.Buffer, command_line.Length / sizeof(wchar_t), index);
  }
  ScrubLine(::GetCommandLineW(), index);
  // The narrow copy the system made at start, in the ANSI code page.
  ScrubLine(::GetCommandLineA(), index);
  // The C runtime's copies, made at start: its two command lines (with
  // -municode it still keeps the narrow one) and its argument vectors, the
  // narrow one where it built it.
  ScrubLine(_acmdln, index);
  ScrubLine(_wcmdln, index);
  ScrubVector(__argv, index);
  ScrubVector(__wargv, index);
  if (index < raw.argc) ScrubVector(raw.wargv, index);
}

void EndProcess(int status) {
  // Every write above went straight to the system (WriteFile, WriteConsoleW):
  // there is nothing to flush. ExitProcess runs every DLL's detach code,
  // and a helper left blocked in a lookup or inside WinHTTP may hold a lock
  // that code waits on (the loader's, a heap's, WinHTTP's own), which
  // would hang the run at its very end. Then the process is ended as it
  // stands. Otherwise the orderly end: no thread of ours is left then.
  if (ThreadLeftBehind()) ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace quillrelay::os
