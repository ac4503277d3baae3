/*
 * Checks the run-log helpers in two parts. FormatLine's fixed-width time prefix is checked against
 * chosen times. Then, in a fresh working directory per test, the tests create, open and append to
 * quillrelay.log, including the case where a directory stands at its path. The fixture changes
 * directory because the helpers name the log file relative to the working directory.
 */
#include "logs/logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quillrelay::logs {
namespace {

namespace fs = std::filesystem;

TEST(FormatLineTest, Layout) {
  struct Case {
    os::LocalTime t;
    std::string msg;
    std::string want;
  };
  // Year 999 is padded to four digits. Only the start of the text gets the prefix. A message
  // ending in a line feed yields an empty line after it, since Println's own line feed is always
  // added.
  const Case cases[] = {
      {{2024, 3, 5, 14, 7, 9},
       "no se encontro parametro b64",
       "2024/03/05 14:07:09 no se encontro parametro b64\n"},
      {{999, 12, 31, 0, 0, 0}, "", "0999/12/31 00:00:00 \n"},
      // Only the first line carries the time; a trailing line feed leaves
      // an empty line behind.
      {{2025, 1, 2, 3, 4, 5}, "a\nb", "2025/01/02 03:04:05 a\nb\n"},
      {{2025, 1, 2, 3, 4, 5}, "x\n", "2025/01/02 03:04:05 x\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(FormatLine(c.t, c.msg), c.want);
  }
}

// Runs each test in a fresh working directory, as the tool runs in its
// caller's.
class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The random seed and the test name keep the directories of different tests and runs apart.
    // remove_all clears what an aborted earlier run left there.
    dir_ = fs::temp_directory_path() /
           ("quillrelay-logs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Returns to the old directory before removing the test's own, so later tests do not start in
    // a directory that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static std::string Content() {
    // Binary mode, so line feeds are compared exactly as they were written.
    std::ifstream in(kLogFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path old_, dir_;
};

TEST_F(RunLogTest, CreateKeepsWhatAnotherRunWrote) {
  EXPECT_FALSE(LogExiste());
  ASSERT_TRUE(CrearArchivoLog().ok());
  EXPECT_TRUE(LogExiste());
  EXPECT_EQ(fs::file_size(kLogFileName), 0u);

  // Another run's line appears after the file exists. The second CrearArchivoLog must keep it
  // rather than truncate.
  std::ofstream(kLogFileName, std::ios::binary) << "earlier line\n";
  ASSERT_TRUE(CrearArchivoLog().ok());
  EXPECT_EQ(Content(), "earlier line\n");
}

TEST_F(RunLogTest, PrintlnAppendsOneLine) {
  std::ofstream(kLogFileName, std::ios::binary) << "earlier line\n";
  std::unique_ptr<os::File> f;
  ASSERT_TRUE(AbrirLog(&f).ok());
  Println(*f, "ValidarCorreo() Error: el campo to no puede estar vacio");
  ASSERT_TRUE(f->Close().ok());
  std::string content = Content();
  ASSERT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
  // 13 skips "earlier line\n". The new line is the 20-byte prefix "YYYY/MM/DD hh:mm:ss ", the
  // 55-byte message and a line feed. Index 4 is the first '/', 10 the blank after the date, and 13
  // the first ':' of the time.
  std::string line = content.substr(13);
  ASSERT_EQ(line.size(), 20u + 55u + 1u) << line;
  EXPECT_EQ(line.substr(20), "ValidarCorreo() Error: el campo to no puede estar vacio\n");
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
}

TEST_F(RunLogTest, DirectoryInTheWay) {
  fs::create_directory(kLogFileName);
  // A directory exists, so LogExiste is true and creating the file is skipped; the open is what
  // reports the fault.
  EXPECT_TRUE(LogExiste());
  std::unique_ptr<os::File> f;
  Error err = AbrirLog(&f);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "open quillrelay.log: is a directory");
}

}  // namespace
}  // namespace quillrelay::logs
