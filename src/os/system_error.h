// The operating system's description of an error code, the one place where
// system error numbers become text.
#ifndef QUILLRELAY_OS_SYSTEM_ERROR_H_
#define QUILLRELAY_OS_SYSTEM_ERROR_H_

#include <string>

namespace quillrelay::os {

// The operating system's description of an error number (errno on Linux,
// a Win32 or Winsock error code on Windows), as used in error texts
// ("no such file or directory"; "The system cannot find the file
// specified."), without trailing line breaks.
std::string SystemErrorText(int code);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_SYSTEM_ERROR_H_
