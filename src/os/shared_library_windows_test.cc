#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/shared_library.h"
#include "os/system_error.h"
#include "os/win32_windows.h"

namespace quillrelay::os {
namespace {

// kernel32: in every process, with functions that take nothing.
TEST(BindLibraryWindowsTest, FillsTheTableOrNamesWhatIsMissing) {
  struct Case {
    const char* label;
    const char* library;
    std::vector<const char*> functions;
    size_t filled;
    std::string error;  // empty: success
  };
  const Case kCases[] = {
      {"all found", "kernel32.dll", {"GetCurrentProcessId", "GetCurrentThreadId"}, 2, ""},
      {"missing library", "quillrelay-absent.dll", {"GetCurrentProcessId"}, 0,
       "quillrelay-absent.dll: " + SystemErrorText(ERROR_MOD_NOT_FOUND)},
      {"missing function", "kernel32.dll",
       {"GetCurrentProcessId", "quillrelay_no_such_function", "GetCurrentThreadId"}, 1,
       "undefined symbol quillrelay_no_such_function: " + SystemErrorText(ERROR_PROC_NOT_FOUND)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    DWORD(WINAPI * slots[3])() = {nullptr, nullptr, nullptr};
    std::vector<LibraryFunction> table;
    for (size_t i = 0; i < c.functions.size(); ++i) table.emplace_back(c.functions[i], &slots[i]);

    Error err = BindLibrary(c.library, table);

    EXPECT_EQ(err.failed(), !c.error.empty());
    EXPECT_EQ(err.text(), c.error);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(slots[i] != nullptr, i < c.filled) << "slot " << i;
    }
    if (c.filled > 0) {
      EXPECT_EQ(slots[0](), ::GetCurrentProcessId());
    }
  }
}

}  // namespace
}  // namespace quillrelay::os
