#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "os/registered_media_types.h"

namespace quillrelay::os {
namespace {

// The system's own files, where this machine has them: common extensions
// are found, and each lookup gives entries for its own extension only.
TEST(RegisteredMediaTypesPosixTest, SystemFilesLoad) {
  std::error_code ec;
  if (!std::filesystem::exists("/etc/mime.types", ec) &&
      !std::filesystem::exists("/usr/share/mime/globs2", ec) &&
      !std::filesystem::exists("/usr/share/mime/globs", ec)) {
    GTEST_SKIP() << "no registered media types on this system";
  }
  size_t found = 0;
  for (const char* ext : {".pdf", ".PDF", ".txt", ".html", ".csv", ".zip"}) {
    SCOPED_TRACE(ext);
    const std::vector<RegisteredMediaType> registered = RegisteredMediaTypes(ext);
    found += registered.size();
    for (const auto& entry : registered) EXPECT_TRUE(EqualsIgnoreCase(entry.extension, ext));
  }
  EXPECT_GT(found, 0u);
  EXPECT_TRUE(RegisteredMediaTypes("").empty());
  EXPECT_TRUE(RegisteredMediaTypes(".").empty());
}

}  // namespace
}  // namespace quillrelay::os
