// How the Windows console file writes to a standard handle, with the system
// calls as parameters so that tests can stand in for a console (which a
// test run under a pipe never has, nor a console code page of its choice).
#ifndef QUILLRELAY_OS_PROCESS_WINDOWS_H_
#define QUILLRELAY_OS_PROCESS_WINDOWS_H_

#include <cstddef>
#include <functional>
#include <string_view>

namespace quillrelay::os {

struct StdHandleOps {
  // Whether the handle is a console (GetConsoleMode succeeds).
  std::function<bool(void* handle)> is_console;
  // WriteConsoleW and WriteFile: false on failure; *written counts UTF-16
  // units and bytes respectively.
  std::function<bool(void* handle, std::wstring_view text, size_t* written)> write_console;
  std::function<bool(void* handle, std::string_view bytes, size_t* written)> write_file;
};

// Writes all of the UTF-8 `data` to `handle`: as UTF-16 text in pieces that
// never split a character when it is a console, else as the bytes
// themselves. False when a write fails or a console accepts nothing.
bool WriteStdHandle(void* handle, std::string_view data, const StdHandleOps& ops);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_PROCESS_WINDOWS_H_
