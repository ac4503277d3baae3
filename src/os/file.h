// Files, as the run log and the attachments need them. Error texts have the
// form "<op> <name>: <system description>", with the description decided
// once in the platform file: on Linux strerror's text with a lower-case
// first letter ("is a directory"), on Windows the system's message text
// ("Access is denied."), in US English where the system has it. A
// directory in the way of an open for writing reads "is a directory" on
// both.
#ifndef QUILLRELAY_OS_FILE_H_
#define QUILLRELAY_OS_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::os {

enum class StatResult { kExists, kNotFound, kOtherError };

// Status of `path`: kNotFound only when it or a directory on its way does
// not exist; a directory counts as existing.
StatResult Stat(const std::string& path);

// Information about `path` as attachments need it: ok when the path can be
// examined (exists and is reachable). An empty path fails.
Error StatFile(const std::string& path);

// Creates `path` as an empty file (mode 0666 before umask) without
// truncating one that exists, and closes it again. On failure nothing is
// left behind. Error text: "open <path>: <description>".
Error CreateFile(const std::string& path);

// An open file; closes itself when destroyed.
class File {
 public:
  virtual ~File() = default;
  // Writes all of `data` in one call to the operating system.
  virtual Error Write(std::string_view data) = 0;
  // Reads up to `size` bytes; *got == 0 means end of file.
  virtual Error Read(char* buffer, size_t size, size_t* got) = 0;
  virtual Error Close() = 0;
};

// Opens for reading and appending, creating it (0666) when missing,
// shared with other processes. "open <path>: <description>".
Error OpenAppend(const std::string& path, std::unique_ptr<File>* out);

// Opens for reading. "open <path>: <description>".
Error OpenRead(const std::string& path, std::unique_ptr<File>* out);

// Opens `path` for reading if it is a regular file, judged on the file
// opened rather than on a second look at the path, so that nothing can
// take its place in between. Reads of anything else may never end (a
// named pipe with an idle writer, a terminal), so a named pipe, device,
// socket or directory is kNotRegular, closed again unread; a named pipe
// without a writer cannot hold the open either. kFailed: the open failed,
// *error "open <path>: <description>".
enum class RegularOpen { kOpened, kNotRegular, kFailed };
RegularOpen OpenRegularRead(const std::string& path, std::unique_ptr<File>* out, Error* error);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_FILE_H_
