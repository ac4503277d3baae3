#include <malloc.h>

#include "app/entry.h"
#include "os/process.h"

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // One malloc arena for the run: the thread that prepares TLS would get
  // one of its own, and what it frees there could not serve the main
  // thread. A run has two threads at most, so they never contend for it.
  (void)mallopt(M_ARENA_MAX, 1);
#endif
  quillrelay::os::RawArguments raw;
  raw.argc = argc;
  raw.argv = argv;
  return quillrelay::Run(raw);
}
