#include "os/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/system_error.h"

namespace quillrelay::os {
namespace {

Error OpenError(const std::string& path, int code) {
  return Error::Fail("open " + path + ": " + SystemErrorText(code));
}

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Error Write(std::string_view data) override {
    // One write(2): with O_APPEND the kernel places it at the end of the
    // file as a unit, so lines of concurrent runs never interleave.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::Fail("write: " + SystemErrorText(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

  Error Read(char* buffer, size_t size, size_t* got) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        *got = 0;
        return Error::Fail("read: " + SystemErrorText(errno));
      }
      *got = static_cast<size_t>(n);
      return Error();
    }
  }

  int fd() const { return fd_; }

  Error Close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
      return Error::Fail("close: " + SystemErrorText(errno));
    }
    return Error();
  }

 private:
  int fd_;
};

}  // namespace

StatResult Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return StatResult::kExists;
  if (errno == ENOENT || errno == ENOTDIR) return StatResult::kNotFound;
  return StatResult::kOtherError;
}

Error StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Fail("stat " + path + ": " + SystemErrorText(errno));
  }
  return Error();
}

Error CreateFile(const std::string& path) {
  // No O_TRUNC: a run that created the file a moment ago may have written
  // its line already.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return OpenError(path, errno);
  ::close(fd);
  return Error();
}

Error OpenAppend(const std::string& path, std::unique_ptr<File>* out) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return OpenError(path, errno);
  *out = std::make_unique<PosixFile>(fd);
  return Error();
}

Error OpenRead(const std::string& path, std::unique_ptr<File>* out) {
  // O_NONBLOCK so that a named pipe without a writer cannot hold the run in
  // open(); reads block again afterwards and see end of file there.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OpenError(path, errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Files opened here are read once, front to back: the kernel then reads
  // further ahead of us. Only a hint; a pipe or device refusing it is no
  // failure.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *out = std::make_unique<PosixFile>(fd);
  return Error();
}

RegularOpen OpenRegularRead(const std::string& path, std::unique_ptr<File>* out, Error* error) {
  std::unique_ptr<File> file;
  if (Error err = OpenRead(path, &file); err.failed()) {
    *error = err;
    return RegularOpen::kFailed;
  }
  // fstat on the descriptor just opened: what the path names may change,
  // what we hold may not.
  struct stat st;
  if (::fstat(static_cast<PosixFile*>(file.get())->fd(), &st) != 0) {
    *error = OpenError(path, errno);
    return RegularOpen::kFailed;
  }
  if (!S_ISREG(st.st_mode)) return RegularOpen::kNotRegular;
  *out = std::move(file);
  return RegularOpen::kOpened;
}

}  // namespace quillrelay::os
