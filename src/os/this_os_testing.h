// Which operating system this build is for, for the few texts that differ
// by system (tests that expect the system's own wording).
#ifndef QUILLRELAY_OS_THIS_OS_TESTING_H_
#define QUILLRELAY_OS_THIS_OS_TESTING_H_

namespace quillrelay::os::this_os_testing {

enum class Os { kLinux, kWindows };

Os ThisOs();

}  // namespace quillrelay::os::this_os_testing

#endif  // QUILLRELAY_OS_THIS_OS_TESTING_H_
