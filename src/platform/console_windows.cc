#include "platform/console.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/command_line.h"
#include "platform/utf16_windows.h"
#include "platform/win32_windows.h"

// After windows.h, whose types it uses.
#include <shellapi.h>

namespace quillrelay::platform {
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

bool WriteToConsole(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    size_t take = Utf8Prefix(data, kConsoleChunk);
    std::wstring wide = Utf8ToWide(data.substr(0, take));
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written,
                           nullptr) ||
          written == 0) {
        return false;
      }
      rest.remove_prefix(written);
    }
    data.remove_prefix(take);
  }
  return true;
}

bool WriteHandle(DWORD which, std::string_view data) {
  HANDLE handle = ::GetStdHandle(which);
  // A process started without standard handles (detached, or from a GUI
  // program) gets NULL here rather than an error.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // Bytes written to a console are read in its code page (often 850 or
  // 1252), which garbles UTF-8; the wide call shows every character. Pipes
  // and files get the UTF-8 bytes unchanged.
  if (::GetConsoleMode(handle, &mode)) return WriteToConsole(handle, data);
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

struct LocalFreeDeleter {
  void operator()(wchar_t** p) const { ::LocalFree(p); }
};

}  // namespace

void PrepareStandardStreams() {
  // Nothing to do: files opened later get new handle values, never one of
  // the standard ones, and a write to a closed pipe fails with
  // ERROR_NO_DATA instead of raising a signal.
}

bool WriteStdout(std::string_view data) { return WriteHandle(STD_OUTPUT_HANDLE, data); }
bool WriteStderr(std::string_view data) { return WriteHandle(STD_ERROR_HANDLE, data); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFreeDeleter> wide(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> arguments;
  if (!wide) {
    // Out of memory only; the ANSI arguments are better than none.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    return arguments;
  }
  for (int i = 0; i < count; ++i) arguments.push_back(WideToUtf8(wide.get()[i]));
  return arguments;
}

void ScrubArgument(int argc, char** argv, int index) {
  if (index <= 0) return;
  // GetCommandLineW returns the process's own command-line buffer, the one
  // that Task Manager and WMI read from outside; overwriting the argument
  // there hides it. Only its characters change, never the blanks around
  // it, so the line still splits into as many arguments.
  wchar_t* line = ::GetCommandLineW();
  size_t begin = 0, end = 0;
  if (line != nullptr &&
      FindCommandLineArgument(std::wstring_view(line, std::wcslen(line)), index, &begin,
                              &end)) {
    for (size_t i = begin; i < end; ++i) line[i] = L'x';
  }
  // The C runtime's argv is a separate copy made from the ANSI line.
  if (index < argc && argv[index] != nullptr) {
    std::memset(argv[index], 'x', std::strlen(argv[index]));
  }
}

}  // namespace quillrelay::platform
