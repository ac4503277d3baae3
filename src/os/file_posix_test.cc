#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "os/file.h"

namespace quillrelay::os {
namespace {

namespace fs = std::filesystem;

// An attachment path may name a pipe that nobody writes to; reading it must
// end instead of waiting for a writer forever.
TEST(OpenReadTest, NamedPipeWithoutWriterEnds) {
  fs::path dir = fs::temp_directory_path() / ("quillrelay-fifo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto result = std::async(std::launch::async, [&] {
    std::unique_ptr<File> f;
    if (OpenRead(fifo, &f).failed()) return std::string("open failed");
    char buffer[16];
    size_t got = 1;
    if (f->Read(buffer, sizeof buffer, &got).failed()) return std::string("read failed");
    return "read " + std::to_string(got);
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "OpenRead blocked on a pipe without writer";
  EXPECT_EQ(result.get(), "read 0");
  fs::remove_all(dir);
}

// Only a regular file is opened: whatever else the path names is refused
// at once, before any read could wait, whether or not a writer holds a
// pipe open.
TEST(OpenRegularReadTest, OpensRegularFilesOnly) {
  fs::path dir = fs::temp_directory_path() / ("quillrelay-regular-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string regular = (dir / "bundle.pem").string();
  std::ofstream(regular) << "text\n";
  const std::string idle_pipe = (dir / "idle").string();
  const std::string lone_pipe = (dir / "lone").string();
  ASSERT_EQ(::mkfifo(idle_pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(lone_pipe.c_str(), 0600), 0);
  // A writer that holds the pipe open and never writes.
  const int writer = ::open(idle_pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string missing = (dir / "missing.pem").string();

  struct Case {
    const char* name;
    std::string path;
    RegularOpen want;
    const char* error;  // for kFailed
  };
  const Case cases[] = {
      {"regular file", regular, RegularOpen::kOpened, ""},
      {"named pipe with an idle writer", idle_pipe, RegularOpen::kNotRegular, ""},
      {"named pipe without a writer", lone_pipe, RegularOpen::kNotRegular, ""},
      {"directory", dir.string(), RegularOpen::kNotRegular, ""},
      {"character device", "/dev/null", RegularOpen::kNotRegular, ""},
      {"missing file", missing, RegularOpen::kFailed, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      RegularOpen result = RegularOpen::kFailed;
      Error error;
      std::string read;
    };
    // On a thread of its own, so that a call that blocks fails the case
    // instead of holding the test.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    std::thread([promise, path = c.path] {
      Outcome outcome;
      std::unique_ptr<File> file;
      outcome.result = OpenRegularRead(path, &file, &outcome.error);
      if (file) {
        char buffer[16];
        size_t got = 0;
        if (file->Read(buffer, sizeof buffer, &got).ok()) outcome.read.assign(buffer, got);
      }
      promise->set_value(std::move(outcome));
    }).detach();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "OpenRegularRead blocked";
    const Outcome outcome = future.get();
    EXPECT_EQ(outcome.result, c.want);
    if (c.want == RegularOpen::kOpened) {
      EXPECT_EQ(outcome.read, "text\n");
    }
    if (c.want == RegularOpen::kFailed) {
      EXPECT_EQ(outcome.error.text(), "open " + c.path + ": " + c.error);
    }
  }
  ::close(writer);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillrelay::os
