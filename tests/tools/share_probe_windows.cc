// quillrelay_share_probe: test-only, Windows. Plays the other program that
// uses the run log while a run does:
//   quillrelay_share_probe hold PATH
//     opens PATH (creating it when missing) without sharing it with anyone,
//     writes "held" and a line feed to standard output, keeps it open until
//     standard input ends, then closes it and ends with 0;
//   quillrelay_share_probe rename FROM TO
//     renames FROM to TO as a log rotator does (MoveFileExW) and ends with 0.
// Any failure: "<step>: error <code>" on standard error, status 1.
#include <windows.h>

#include <string>

namespace {

void Write(DWORD which, const std::string& text) {
  DWORD written = 0;
  (void)::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written,
                    nullptr);
}

int Fail(const char* step) {
  Write(STD_ERROR_HANDLE, std::string(step) + ": error " + std::to_string(::GetLastError()) + "\n");
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"hold" && argc == 3) {
    HANDLE file = ::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail("open");
    Write(STD_OUTPUT_HANDLE, "held\n");
    char buffer[256];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
    }
    ::CloseHandle(file);
    return 0;
  }
  if (mode == L"rename" && argc == 4) {
    if (!::MoveFileExW(argv[2], argv[3], 0)) return Fail("rename");
    return 0;
  }
  Write(STD_ERROR_HANDLE, "usage: quillrelay_share_probe hold PATH | rename FROM TO\n");
  return 1;
}
