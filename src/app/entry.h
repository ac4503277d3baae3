// The process entry point lives in entry_posix.cc (main) and
// entry_windows.cc (wmain): each takes the command line in its system's own
// form, runs the tool and ends the process with the status Run returns.
#ifndef QUILLRELAY_APP_ENTRY_H_
#define QUILLRELAY_APP_ENTRY_H_

#include "os/process.h"

namespace quillrelay {

// The whole run (main.cc); the exit status. May also end the process
// itself, with status 2, on a failure.
int Run(os::RawArguments& raw);

}  // namespace quillrelay

#endif  // QUILLRELAY_APP_ENTRY_H_
