#include "os/file_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/system_error.h"
#include "os/system_error_windows.h"
#include "os/win32_windows.h"

namespace quillrelay::os {
namespace {

namespace fs = std::filesystem;

constexpr unsigned short kUsEnglish = 0x0409;

// Stands for the system's message tables: holds the texts of one imagined
// system, keyed by code and language, and notes every question asked.
class FakeMessages {
 public:
  void Add(unsigned long code, unsigned short language, std::wstring text) {
    texts_[{code, language}] = std::move(text);
  }
  SystemMessageLookup Lookup() {
    return [this](unsigned long code, unsigned short language, std::wstring* out) {
      asked_.push_back(language);
      auto it = texts_.find({code, language});
      if (it == texts_.end()) return false;
      *out = it->second;
      return true;
    };
  }
  const std::vector<unsigned short>& asked() const { return asked_; }

 private:
  std::map<std::pair<unsigned long, unsigned short>, std::wstring> texts_;
  std::vector<unsigned short> asked_;
};

// Windows' own message texts, which Wine words differently or lacks (Wine
// has no text for 53 at all), so these cases can only run against a fake.
TEST(DescribeSystemErrorTest, Table) {
  struct Text {
    unsigned short language;
    const wchar_t* text;
  };
  struct Case {
    const char* name;
    unsigned long code;
    std::vector<Text> texts;
    const char* want;
    std::vector<unsigned short> asked;
  };
  const Case cases[] = {
      {"network path",
       53,
       {{kUsEnglish, L"The network path was not found.\r\n"}},
       "The network path was not found.",
       {kUsEnglish}},
      {"winsock code",
       10047,
       {{kUsEnglish, L"An address incompatible with the requested protocol was used.\r\n"}},
       "An address incompatible with the requested protocol was used.",
       {kUsEnglish}},
      {"access denied",
       5,
       {{kUsEnglish, L"Access is denied.\r\n"}},
       "Access is denied.",
       {kUsEnglish}},
      {"English preferred over the system language",
       5,
       {{kUsEnglish, L"Access is denied.\r\n"}, {0, L"Acc\u00e8s refus\u00e9.\r\n"}},
       "Access is denied.",
       {kUsEnglish}},
      {"system language when English is missing",
       5,
       {{0, L"Acc\u00e8s refus\u00e9.\r\n"}},
       "Acc\xC3\xA8s refus\xC3\xA9.",
       {kUsEnglish, 0}},
      // Invented texts, for the trimming alone.
      {"blanks before the line break",
       1,
       {{kUsEnglish, L"Some message. \r\n"}},
       "Some message.",
       {kUsEnglish}},
      {"line breaks inside are kept",
       1,
       {{kUsEnglish, L"first\r\nsecond\r\n\r\n"}},
       "first\r\nsecond",
       {kUsEnglish}},
      {"NTSTATUS code without a message",
       0xC0000005,
       {},
       "unknown error 3221225477",
       {kUsEnglish, 0}},
      {"message of line breaks only",
       1234,
       {{kUsEnglish, L"\r\n"}},
       "unknown error 1234",
       {kUsEnglish}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessages messages;
    for (const Text& t : c.texts) messages.Add(c.code, t.language, t.text);
    EXPECT_EQ(DescribeSystemError(c.code, messages.Lookup()), c.want);
    EXPECT_EQ(messages.asked(), c.asked);
  }
}

TEST(StatResultForErrorTest, Table) {
  struct Case {
    unsigned long code;
    StatResult want;
  };
  const Case cases[] = {
      {2, StatResult::kNotFound},       // file not found
      {3, StatResult::kNotFound},       // path not found
      {53, StatResult::kNotFound},      // network path not found
      {5, StatResult::kOtherError},     // access denied
      {32, StatResult::kOtherError},    // sharing violation
      {123, StatResult::kOtherError},   // bad name syntax
      {1920, StatResult::kOtherError},  // file cannot be accessed by the system
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    EXPECT_EQ(StatResultForError(c.code), c.want);
  }
}

std::string Utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh directory per test, removed afterwards whatever happened.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillrelay-file-" + std::to_string(::GetCurrentProcessId()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ASSERT_TRUE(fs::create_directories(dir_, ec)) << ec.message();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const fs::path& name) const { return Utf8(dir_ / name); }

  fs::path dir_;
};

// A drive letter that names no volume, or 0 when all 26 are taken.
char UnusedDrive() {
  DWORD drives = ::GetLogicalDrives();
  for (int i = 25; i >= 3; --i) {
    if ((drives & (1u << i)) == 0) return static_cast<char>('A' + i);
  }
  return 0;
}

TEST_F(FileTest, StatOutcomes) {
  const char drive = UnusedDrive();
  ASSERT_NE(drive, 0) << "every drive letter is in use";
  ASSERT_TRUE(CreateFile(Path("present.txt")).ok());
  struct Case {
    const char* name;
    std::string path;
    StatResult want;
  };
  const Case cases[] = {
      {"existing file", Path("present.txt"), StatResult::kExists},
      {"existing directory", Utf8(dir_), StatResult::kExists},
      {"missing file", Path("absent.txt"), StatResult::kNotFound},
      {"missing directory on the way", Path("absent/file.txt"), StatResult::kNotFound},
      {"missing drive", std::string(1, drive) + ":\\quillrelay\\file.txt", StatResult::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ": " << c.path);
    EXPECT_EQ(Stat(c.path), c.want);
  }
}

TEST_F(FileTest, StatFileErrors) {
  struct Case {
    const char* name;
    std::string path;
    int code;  // the system error the text must name
  };
  const Case cases[] = {
      {"missing file", Path("absent.txt"), ERROR_FILE_NOT_FOUND},
      {"missing directory on the way", Path("absent/file.txt"), ERROR_PATH_NOT_FOUND},
      {"empty path", "", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ": " << c.path);
    EXPECT_EQ(StatFile(c.path).text(), "stat " + c.path + ": " + SystemErrorText(c.code));
  }
  ASSERT_TRUE(CreateFile(Path("present.txt")).ok());
  EXPECT_TRUE(StatFile(Path("present.txt")).ok());
  EXPECT_TRUE(StatFile(Utf8(dir_)).ok());
}

TEST_F(FileTest, DirectoryInTheWay) {
  const std::string path = Utf8(dir_);
  std::unique_ptr<File> file;
  EXPECT_EQ(OpenAppend(path, &file).text(), "open " + path + ": is a directory");
  EXPECT_EQ(CreateFile(path).text(), "open " + path + ": is a directory");

  // Reading a directory: the open succeeds, the read says why it cannot.
  ASSERT_TRUE(OpenRead(path, &file).ok());
  ASSERT_NE(file, nullptr);
  char buffer[16];
  size_t got = 99;
  EXPECT_EQ(file->Read(buffer, sizeof buffer, &got).text(), "read: is a directory");
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(file->Close().ok());
}

TEST_F(FileTest, OpenReadMissingFile) {
  const std::string path = Path("absent.txt");
  std::unique_ptr<File> file;
  EXPECT_EQ(OpenRead(path, &file).text(),
            "open " + path + ": " + SystemErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(dir_ / "absent.txt"));
}

TEST_F(FileTest, CreateFileKeepsContentsAndCreatesNothingOnFailure) {
  const fs::path existing = dir_ / "run.log";
  {
    std::ofstream out(existing, std::ios::binary);
    out << "line one\r\nline two\r\n";
  }
  ASSERT_TRUE(CreateFile(Utf8(existing)).ok());
  EXPECT_EQ(Contents(existing), "line one\r\nline two\r\n");

  // A new file, named in UTF-8 with characters outside ASCII.
  const fs::path fresh = dir_ / L"caf\u00e9 \u4e2d.log";
  ASSERT_TRUE(CreateFile(Utf8(fresh)).ok());
  EXPECT_TRUE(fs::is_regular_file(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0u);

  const std::string nowhere = Path("absent/run.log");
  EXPECT_EQ(CreateFile(nowhere).text(),
            "open " + nowhere + ": " + SystemErrorText(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(FileTest, AppendAndReadBack) {
  const std::string path = Path("run.log");
  {
    std::unique_ptr<File> file;
    ASSERT_TRUE(OpenAppend(path, &file).ok());
    ASSERT_TRUE(file->Write("first\n").ok());
    ASSERT_TRUE(file->Close().ok());
  }
  {
    std::unique_ptr<File> file;
    ASSERT_TRUE(OpenAppend(path, &file).ok());
    ASSERT_TRUE(file->Write("second\n").ok());
  }
  std::unique_ptr<File> file;
  ASSERT_TRUE(OpenRead(path, &file).ok());
  std::string got;
  char buffer[4];
  for (int i = 0; i < 100; ++i) {
    size_t n = 0;
    ASSERT_TRUE(file->Read(buffer, sizeof buffer, &n).ok());
    if (n == 0) break;
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "first\nsecond\n");
}

// Concurrent runs append to one run log, each through its own handle; every
// line is one Write and must arrive whole, none lost or overwritten.
TEST_F(FileTest, ConcurrentAppendsKeepEveryLine) {
  const std::string path = Path("shared.log");
  constexpr int kWriters = 8;
  constexpr int kLines = 200;
  std::vector<std::future<std::string>> results;
  for (int w = 0; w < kWriters; ++w) {
    // Detached, so that a writer stuck in the system cannot hold the test
    // past its bound; it owns copies of all it uses.
    std::packaged_task<std::string()> task([path, w] {
      std::unique_ptr<File> file;
      if (Error err = OpenAppend(path, &file); err.failed()) return err.text();
      for (int i = 0; i < kLines; ++i) {
        std::string line = "writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(40 + (w * 7 + i) % 60), 'a' + w) + "\n";
        if (Error err = file->Write(line); err.failed()) return err.text();
      }
      return std::string("done");
    });
    results.push_back(task.get_future());
    std::thread(std::move(task)).detach();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(testing::Message() << "writer " << w);
    ASSERT_EQ(results[w].wait_until(deadline), std::future_status::ready);
    EXPECT_EQ(results[w].get(), "done");
  }

  std::set<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kLines; ++i) {
      want.insert("writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
                  std::string(static_cast<size_t>(40 + (w * 7 + i) % 60), 'a' + w));
    }
  }
  std::istringstream in(Contents(dir_ / "shared.log"));
  std::set<std::string> seen;
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    ++count;
    EXPECT_TRUE(want.count(line) == 1) << "damaged line: " << line;
    EXPECT_TRUE(seen.insert(line).second) << "line twice: " << line;
  }
  EXPECT_EQ(count, want.size());
  EXPECT_EQ(seen, want);
}

// Error texts become one line of the run log: no line break or blank at the
// end, whatever the system's message table holds, and a code the system has
// no text for still names itself.
// A clock that moves only when slept on, so the retries run at once.
struct FakeRetryClock {
  uint64_t now = 1'000'000;
  std::vector<uint32_t> pauses;
  RetryClock Clock() {
    return {[this] { return now; },
            [this](uint32_t ms) {
              pauses.push_back(ms);
              now += ms;
            }};
  }
};

TEST(RetryWhileSharedTest, Table) {
  struct Case {
    const char* name;
    std::vector<unsigned long> results;  // of the tries, in order; the last repeats
    unsigned long want;
    size_t tries;
  };
  const Case cases[] = {
      {"opens at once", {0}, 0, 1},
      {"other errors are not retried", {ERROR_ACCESS_DENIED}, ERROR_ACCESS_DENIED, 1},
      {"missing path is not retried", {ERROR_PATH_NOT_FOUND}, ERROR_PATH_NOT_FOUND, 1},
      {"held briefly, then free",
       {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, 0},
       0,
       4},
      {"held, then another error",
       {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED},
       ERROR_ACCESS_DENIED,
       2},
      // 50 ms apart for 2 s: the first try and forty more.
      {"held for good", {ERROR_SHARING_VIOLATION}, ERROR_SHARING_VIOLATION, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRetryClock fake;
    const uint64_t start = fake.now;
    size_t tries = 0;
    auto attempt = [&]() -> unsigned long {
      const size_t i = tries < c.results.size() ? tries : c.results.size() - 1;
      ++tries;
      return c.results[i];
    };
    EXPECT_EQ(RetryWhileShared(attempt, fake.Clock()), c.want);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(fake.pauses.size(), c.tries - 1);
    for (uint32_t pause : fake.pauses) EXPECT_EQ(pause, 50u);
    EXPECT_LE(fake.now - start, 2000u);
  }
}

// What other programs may do to the run log while a run holds it, and
// what a run does when another program holds it without sharing.
TEST_F(FileTest, SharingWithOtherHolders) {
  const fs::path log = dir_ / "run.log";
  const fs::path renamed = dir_ / "run.log.1";
  std::unique_ptr<File> file;
  ASSERT_TRUE(OpenAppend(Utf8(log), &file).ok());
  ASSERT_TRUE(file->Write("before\n").ok());
  // A log rotator renames it under the run; the run goes on appending to
  // the renamed file.
  ASSERT_TRUE(::MoveFileExW(log.c_str(), renamed.c_str(), 0)) << ::GetLastError();
  ASSERT_TRUE(file->Write("after\n").ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(Contents(renamed), "before\nafter\n");
  EXPECT_FALSE(fs::exists(log));

  // Held without any sharing for a moment: the open waits it out.
  HANDLE brief = ::CreateFileW(renamed.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(brief, INVALID_HANDLE_VALUE) << ::GetLastError();
  std::thread release([brief] {
    ::Sleep(300);
    ::CloseHandle(brief);
  });
  const Error waited = OpenAppend(Utf8(renamed), &file);
  release.join();
  ASSERT_TRUE(waited.ok()) << waited.text();
  ASSERT_TRUE(file->Close().ok());

  // Held without any sharing past the retries: the open fails with the
  // system's own words, and so does the creation.
  HANDLE holder = ::CreateFileW(renamed.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();
  const std::string path = Utf8(renamed);
  const std::string held = "open " + path + ": " + SystemErrorText(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(OpenAppend(path, &file).text(), held);
  EXPECT_EQ(CreateFile(path).text(), held);
  ::CloseHandle(holder);
  EXPECT_TRUE(OpenAppend(path, &file).ok());
}

TEST(SystemErrorTextTest, RealCodesHaveNoTrailingBreakOrBlank) {
  struct Case {
    int code;
    bool system_has_text;  // on every system, Wine included
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, true},
      {ERROR_PATH_NOT_FOUND, true},
      {ERROR_ACCESS_DENIED, true},
      {ERROR_SHARING_VIOLATION, true},
      {ERROR_INVALID_NAME, true},
      {WSAECONNREFUSED, true},
      // Wine 8 has no text for these two; Windows has.
      {WSAEAFNOSUPPORT, false},
      {WSAETIMEDOUT, false},
      // An NTSTATUS value, not a Win32 code: no text anywhere.
      {static_cast<int>(0xC0000005), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    const std::string text = SystemErrorText(c.code);
    ASSERT_FALSE(text.empty());
    const char last = text.back();
    EXPECT_TRUE(last != '\r' && last != '\n' && last != ' ') << "[" << text << "]";
    if (c.system_has_text) {
      EXPECT_EQ(text.find("unknown error"), std::string::npos) << text;
    } else if (text.rfind("unknown error ", 0) == 0) {
      EXPECT_EQ(text, "unknown error " + std::to_string(static_cast<unsigned long>(
                                             static_cast<unsigned int>(c.code))));
    }
  }
}

// Only a disk file is opened: a directory or a device (the console, the
// null device, a pipe) is refused, judged on the handle opened.
TEST(OpenRegularReadTest, OpensDiskFilesOnly) {
  const fs::path dir = fs::temp_directory_path() / "quillrelay-regular-test";
  fs::create_directories(dir);
  const std::string regular = (dir / "bundle.pem").string();
  std::ofstream(regular, std::ios::binary) << "text\n";
  const std::string missing = (dir / "missing.pem").string();
  struct Case {
    const char* name;
    std::string path;
    RegularOpen want;
  };
  const Case cases[] = {
      {"disk file", regular, RegularOpen::kOpened},
      {"directory", dir.string(), RegularOpen::kNotRegular},
      {"null device", "NUL", RegularOpen::kNotRegular},
      {"missing file", missing, RegularOpen::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<File> file;
    Error error;
    EXPECT_EQ(OpenRegularRead(c.path, &file, &error), c.want);
    EXPECT_EQ(file != nullptr, c.want == RegularOpen::kOpened);
    if (c.want == RegularOpen::kOpened) {
      char buffer[16];
      size_t got = 0;
      ASSERT_TRUE(file->Read(buffer, sizeof buffer, &got).ok());
      EXPECT_EQ(std::string(buffer, got), "text\n");
      file.reset();
    }
    if (c.want == RegularOpen::kFailed) {
      // The system's own words follow.
      EXPECT_EQ(error.text().rfind("open " + c.path + ": ", 0), 0u) << error.text();
      EXPECT_GT(error.text().size(), ("open " + c.path + ": ").size());
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillrelay::os
