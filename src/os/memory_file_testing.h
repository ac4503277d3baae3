// A file held in memory, for the tests and fuzz targets that hand the mail
// writer attachments without touching a disk. Header-only test support:
// nothing of the program includes it.
#ifndef QUILLRELAY_OS_MEMORY_FILE_TESTING_H_
#define QUILLRELAY_OS_MEMORY_FILE_TESTING_H_

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "os/file.h"

namespace quillrelay::os::memory_file_testing {

// Reads hand out at most `step` bytes each (short reads, as pipes and
// network file systems give); with `fail_read`, the read after the last
// byte fails with "read: input/output error" instead of reporting the end.
// Opened for reading only: writes fail as the system's would.
class MemoryFile : public File {
 public:
  explicit MemoryFile(std::string data, bool fail_read = false,
                      size_t step = std::numeric_limits<size_t>::max())
      : data_(std::move(data)), fail_read_(fail_read), step_(step) {}

  Error Write(std::string_view) override { return Error::Fail("write: bad file descriptor"); }

  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (pos_ == data_.size() && fail_read_) return Error::Fail("read: input/output error");
    *got = std::min({size, step_, data_.size() - pos_});
    data_.copy(buffer, *got, pos_);
    pos_ += *got;
    return Error();
  }

  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_read_;
  size_t step_;
};

}  // namespace quillrelay::os::memory_file_testing

#endif  // QUILLRELAY_OS_MEMORY_FILE_TESTING_H_
