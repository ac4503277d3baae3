#include "app/entry.h"
#include "os/process.h"
#include "os/shared_library_windows.h"

// -municode: the C runtime calls wmain with the arguments in UTF-16. The
// tool splits the process's command line itself (os::CommandLineArguments),
// but keeps the runtime's copy here so that the scrub can reach it too.
int wmain(int argc, wchar_t** argv) {
  // Before anything can load a library. With this flag it cannot fail on
  // the Windows versions the program runs on; were it to, the run would go
  // on with the system's default search, which is all there is then.
  (void)quillrelay::os::LimitLibrarySearchToSystem();
  quillrelay::os::RawArguments raw;
  raw.argc = argc;
  raw.wargv = argv;
  quillrelay::os::EndProcess(quillrelay::Run(raw));
}
