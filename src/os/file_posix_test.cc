#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "os/file.h"

namespace quillrelay::os {
namespace {

namespace fs = std::filesystem;

// An attachment path may name a pipe that nobody writes to; reading it must
// end instead of waiting for a writer forever.
TEST(OpenReadTest, NamedPipeWithoutWriterEnds) {
  fs::path dir = fs::temp_directory_path() /
                 ("quillrelay-fifo-" + std::to_string(::getpid()));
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

}  // namespace
}  // namespace quillrelay::os
