#include "os/file.h"

#include <memory>
#include <string>

#include "os/file_windows.h"
#include "os/system_error.h"
#include "os/utf16_windows.h"
#include "os/win32_windows.h"

namespace quillrelay::os {
namespace {

// WriteFile and ReadFile count in DWORD; larger requests go in pieces.
constexpr DWORD kMaxChunk = 1u << 30;

// How long a write waits for the append lock before going ahead without it.
constexpr ULONGLONG kLockWaitMs = 2000;

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CreateFileW refuses a directory with "Access is denied.", which says
// nothing useful; callers expect the cause itself.
Error OpenError(const std::string& path, const std::wstring& wide_path, DWORD code) {
  std::string cause = IsDirectory(wide_path) ? "is a directory" : SystemErrorText(code);
  return Error::Fail("open " + path + ": " + cause);
}

class WindowsFile : public File {
 public:
  explicit WindowsFile(HANDLE handle) : handle_(handle) {}
  ~WindowsFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  Error Write(std::string_view data) override {
    // Opened with FILE_APPEND_DATA and without FILE_WRITE_DATA, every
    // WriteFile lands at the current end of the file as one unit, whatever
    // other runs appended meanwhile. Wine emulates that by finding the end
    // and then writing there, so two handles can land on one offset and
    // overwrite each other's line; an exclusive lock on one byte far past
    // any real end orders the writers there too. It covers no data, so
    // readers never wait on it. Another holder only ever keeps it for one
    // write; should one keep it longer (a stopped process), we wait a
    // bounded while and then write unlocked rather than hang.
    OVERLAPPED lock_at{};
    lock_at.Offset = 0xFFFFFFFEu;
    lock_at.OffsetHigh = 0x7FFFFFFFu;
    bool locked = false;
    const ULONGLONG give_up = ::GetTickCount64() + kLockWaitMs;
    for (;;) {
      locked = ::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                            &lock_at) != 0;
      if (locked || ::GetLastError() != ERROR_LOCK_VIOLATION || ::GetTickCount64() >= give_up) {
        break;
      }
      ::Sleep(1);
    }
    Error result = WriteAll(data);
    if (locked) ::UnlockFileEx(handle_, 0, 1, 0, &lock_at);
    return result;
  }

  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    DWORD chunk = size > kMaxChunk ? kMaxChunk : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!::ReadFile(handle_, buffer, chunk, &n, nullptr)) {
      DWORD code = ::GetLastError();
      // A pipe whose writer has gone reports its end this way.
      if (code == ERROR_BROKEN_PIPE) return Error();
      return Error::Fail("read: " + SystemErrorText(static_cast<int>(code)));
    }
    *got = n;
    return Error();
  }

  HANDLE handle() const { return handle_; }

  Error Close() override {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (handle != INVALID_HANDLE_VALUE && !::CloseHandle(handle)) {
      return Error::Fail("close: " + SystemErrorText(static_cast<int>(::GetLastError())));
    }
    return Error();
  }

 private:
  Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      DWORD chunk = data.size() > kMaxChunk ? kMaxChunk : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!::WriteFile(handle_, data.data(), chunk, &written, nullptr)) {
        return Error::Fail("write: " + SystemErrorText(static_cast<int>(::GetLastError())));
      }
      data.remove_prefix(written);
    }
    return Error();
  }

  HANDLE handle_;
};

// Stands for a directory opened for reading. CreateFileW refuses to open a
// directory as a file at all, where POSIX opens it and fails the first
// read; callers see the same failure on both: the open succeeds and
// reading says "is a directory".
class DirectoryFile : public File {
 public:
  Error Write(std::string_view) override { return Error::Fail("write: is a directory"); }
  Error Read(char*, size_t, size_t* got) override {
    *got = 0;
    return Error::Fail("read: is a directory");
  }
  Error Close() override { return Error(); }
};

// Every open shares reading, writing and deleting: concurrent runs hold the
// run log open at the same time (without FILE_SHARE_WRITE the second run's
// CreateFileW would fail with a sharing violation), and a log rotator or a
// viewer may rename or remove it while a run holds it (which needs
// FILE_SHARE_DELETE from every holder).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long, and how often, an open retries while another program holds
// the file without sharing it (a backup or a virus scanner, briefly).
constexpr ULONGLONG kSharedWaitMs = 2000;
constexpr DWORD kSharedPauseMs = 50;

enum class WhenShared { kFail, kRetry };

Error Open(const std::string& path, DWORD access, DWORD disposition, WhenShared when_shared,
           std::unique_ptr<File>* out, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  const std::wstring wide_path = Utf8ToWide(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  auto attempt = [&]() -> unsigned long {
    handle =
        ::CreateFileW(wide_path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
    return handle == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  };
  const unsigned long code =
      when_shared == WhenShared::kRetry ? RetryWhileShared(attempt, SystemRetryClock()) : attempt();
  if (handle == INVALID_HANDLE_VALUE) return OpenError(path, wide_path, code);
  *out = std::make_unique<WindowsFile>(handle);
  return Error();
}

}  // namespace

const RetryClock& SystemRetryClock() {
  static const RetryClock clock{[] { return static_cast<uint64_t>(::GetTickCount64()); },
                                [](uint32_t ms) { ::Sleep(ms); }};
  return clock;
}

unsigned long RetryWhileShared(const std::function<unsigned long()>& attempt,
                               const RetryClock& clock) {
  const uint64_t give_up = clock.now_ms() + kSharedWaitMs;
  for (;;) {
    const unsigned long code = attempt();
    if (code != ERROR_SHARING_VIOLATION || clock.now_ms() >= give_up) return code;
    clock.sleep_ms(kSharedPauseMs);
  }
}

StatResult StatResultForError(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      return StatResult::kNotFound;
    default:
      // Access denied, sharing violation and the like: something is there.
      return StatResult::kOtherError;
  }
}

StatResult Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (::GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) {
    return StatResult::kExists;
  }
  return StatResultForError(::GetLastError());
}

Error StatFile(const std::string& path) {
  // The contract says an empty path fails; not left to the API's reading
  // of an empty name.
  if (path.empty()) return Error::Fail("stat : " + SystemErrorText(ERROR_PATH_NOT_FOUND));
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) {
    return Error::Fail("stat " + path + ": " + SystemErrorText(static_cast<int>(::GetLastError())));
  }
  return Error();
}

Error CreateFile(const std::string& path) {
  // OPEN_ALWAYS, never CREATE_ALWAYS: a concurrent run may have created the
  // file and written its line since our existence check. A failed call
  // creates nothing. FILE_ATTRIBUTE_NORMAL: an ordinary, writable file.
  std::unique_ptr<File> file;
  if (Error err = Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, WhenShared::kRetry, &file);
      err.failed()) {
    return err;
  }
  (void)file->Close();
  return Error();
}

Error OpenAppend(const std::string& path, std::unique_ptr<File>* out) {
  return Open(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, WhenShared::kRetry, out);
}

RegularOpen OpenRegularRead(const std::string& path, std::unique_ptr<File>* out, Error* error) {
  const std::wstring wide_path = Utf8ToWide(path);
  std::unique_ptr<File> file;
  if (Error err = Open(path, GENERIC_READ, OPEN_EXISTING, WhenShared::kFail, &file); err.failed()) {
    // CreateFileW refuses a directory without FILE_FLAG_BACKUP_SEMANTICS.
    if (IsDirectory(wide_path)) return RegularOpen::kNotRegular;
    *error = err;
    return RegularOpen::kFailed;
  }
  // A disk file, judged on the handle: a pipe or console device (CON,
  // \\.\pipe\...) opens too and may never end.
  if (::GetFileType(static_cast<WindowsFile*>(file.get())->handle()) != FILE_TYPE_DISK) {
    return RegularOpen::kNotRegular;
  }
  *out = std::move(file);
  return RegularOpen::kOpened;
}

Error OpenRead(const std::string& path, std::unique_ptr<File>* out) {
  // Attachments are read as they stand: a file another program holds is
  // reported at once. They are read once, front to back: the cache manager
  // reads further ahead for such a file and drops what was read sooner.
  Error err = Open(path, GENERIC_READ, OPEN_EXISTING, WhenShared::kFail, out,
                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  if (err.failed() && IsDirectory(Utf8ToWide(path))) {
    *out = std::make_unique<DirectoryFile>();
    return Error();
  }
  return err;
}

}  // namespace quillrelay::os
