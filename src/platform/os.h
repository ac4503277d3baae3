// Which operating system this build is for, for the few texts that differ
// by system (tests that expect the system's own wording).
#ifndef QUILLRELAY_PLATFORM_OS_H_
#define QUILLRELAY_PLATFORM_OS_H_

namespace quillrelay::platform {

enum class Os { kLinux, kWindows };

Os ThisOs();

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_OS_H_
