#include "app/entry.h"
#include "os/process.h"

// -municode: the C runtime calls wmain with the arguments in UTF-16. The
// tool splits the process's command line itself (os::CommandLineArguments),
// but keeps the runtime's copy here so that the scrub can reach it too.
int wmain(int argc, wchar_t** argv) {
  quillrelay::os::RawArguments raw;
  raw.argc = argc;
  raw.wargv = argv;
  quillrelay::os::EndProcess(quillrelay::Run(raw));
}
