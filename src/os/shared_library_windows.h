// Where Windows looks for the libraries a process loads.
#ifndef QUILLRELAY_OS_SHARED_LIBRARY_WINDOWS_H_
#define QUILLRELAY_OS_SHARED_LIBRARY_WINDOWS_H_

#include <functional>

#include "base/error.h"

namespace quillrelay::os {

// SetDefaultDllDirectories as a parameter, for tests: takes the flags,
// false on failure with the reason in GetLastError.
using SetDefaultDllDirectoriesCall = std::function<bool(unsigned long flags)>;

// Has every later library load of the process, ours and those a system
// component makes for us, look in the system directory alone: never in the
// working directory, PATH or the program's folder, where whoever can write
// could plant a DLL of the same name. The first thing the program does.
// `call` is SetDefaultDllDirectories unless a test gives its own. Failure:
// "SetDefaultDllDirectories: " and the system's text.
Error LimitLibrarySearchToSystem(const SetDefaultDllDirectoriesCall& call = {});

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_SHARED_LIBRARY_WINDOWS_H_
