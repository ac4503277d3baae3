#include "platform/console.h"
#include "platform/entry.h"

// -municode: the C runtime calls wmain with the arguments in UTF-16. The
// tool reads the command line itself (console_windows.cc), but keeps the
// runtime's copy here so that the scrub can reach it too.
int wmain(int argc, wchar_t** argv) {
  quillrelay::platform::RawArguments raw;
  raw.argc = argc;
  raw.wargv = argv;
  quillrelay::platform::EndProcess(quillrelay::Run(raw));
}
