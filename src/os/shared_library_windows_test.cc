/*
 * Tests the Windows side of library loading against kernel32 and a directory the test creates and
 * removes. A table test runs BindLibrary on a found library, a missing library and a missing
 * function, checking the exact error text and which slots got an address. The expected texts are
 * built with SystemErrorText, so they match whatever wording the running system uses.
 * LimitLibrarySearchToSystem is tested with a substitute call that records its flags, then for
 * real, which limits every later load in this test process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/shared_library.h"
#include "os/shared_library_windows.h"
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
      {"missing library",
       "quillrelay-absent.dll",
       {"GetCurrentProcessId"},
       0,
       "quillrelay-absent.dll: " + SystemErrorText(ERROR_MOD_NOT_FOUND)},
      {"missing function",
       "kernel32.dll",
       {"GetCurrentProcessId", "quillrelay_no_such_function", "GetCurrentThreadId"},
       1,
       "undefined symbol quillrelay_no_such_function: " + SystemErrorText(ERROR_PROC_NOT_FOUND)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Three slots in every case, whatever a case lists, so a slot past the table's end or after a
    // missing function must stay null.
    DWORD(WINAPI * slots[3])() = {nullptr, nullptr, nullptr};
    std::vector<LibraryFunction> table;
    for (size_t i = 0; i < c.functions.size(); ++i) table.emplace_back(c.functions[i], &slots[i]);

    Error err = BindLibrary(c.library, table);

    // The whole text must match, since Open and Find compose it themselves from the name and
    // SystemErrorText.
    EXPECT_EQ(err.failed(), !c.error.empty());
    EXPECT_EQ(err.text(), c.error);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(slots[i] != nullptr, i < c.filled) << "slot " << i;
    }
    if (c.filled > 0) {
      // Slot 0 is GetCurrentProcessId in each case that fills any slot, so calling it shows the
      // address belongs to the function named.
      EXPECT_EQ(slots[0](), ::GetCurrentProcessId());
    }
  }
}

TEST(LimitLibrarySearchTest, AsksForTheSystemDirectoryAlone) {
  struct Case {
    const char* label;
    bool succeeds;
    DWORD last_error;
    std::string error;  // empty: success
  };
  const Case kCases[] = {
      {"done", true, 0, ""},
      {"refused", false, ERROR_INVALID_PARAMETER,
       "SetDefaultDllDirectories: " + SystemErrorText(ERROR_INVALID_PARAMETER)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<unsigned long> asked;
    // On refusal the substitute sets the last error itself, because LimitLibrarySearchToSystem
    // reads GetLastError to build its text.
    Error err = LimitLibrarySearchToSystem([&](unsigned long flags) {
      asked.push_back(flags);
      if (!c.succeeds) ::SetLastError(c.last_error);
      return c.succeeds;
    });
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(err.failed(), !c.error.empty());
    // LOAD_LIBRARY_SEARCH_SYSTEM32 alone: not the application directory
    // (0x200), not the user directories (0x400), not the default set.
    EXPECT_EQ(asked, std::vector<unsigned long>{0x00000800});
  }
}

// A DLL in the working directory is found by a plain LoadLibrary until the
// search is limited, and not after.
TEST(LimitLibrarySearchTest, WorkingDirectoryNoLongerSearched) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring dir =
      std::wstring(temp) + L"qr-planted-" + std::to_wstring(::GetCurrentProcessId());
  // The process id in the name keeps runs that happen at the same time out of each other's
  // directory.
  ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
  const std::wstring planted = dir + L"\\qr-planted.dll";
  ASSERT_TRUE(
      ::CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), planted.c_str(), TRUE));
  wchar_t before[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.c_str()));

  HMODULE found = ::LoadLibraryW(L"qr-planted.dll");
  EXPECT_NE(found, nullptr) << "the planted DLL should be found before the limit";
  // Freed so that the second attempt starts with the module unloaded.
  if (found != nullptr) ::FreeLibrary(found);

  // Not undone: from here on, every load in this test process looks in the system directory alone.
  EXPECT_TRUE(LimitLibrarySearchToSystem().ok());
  HMODULE after = ::LoadLibraryW(L"qr-planted.dll");
  // Read at once, before another call can overwrite it.
  const DWORD error = ::GetLastError();
  EXPECT_EQ(after, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  if (after != nullptr) ::FreeLibrary(after);
  // What the system directory holds is still found.
  SharedLibrary kernel;
  EXPECT_TRUE(SharedLibrary::Open("kernel32.dll", &kernel).ok());

  ::SetCurrentDirectoryW(before);
  ::DeleteFileW(planted.c_str());
  ::RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace quillrelay::os
