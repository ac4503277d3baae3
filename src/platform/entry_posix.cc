/*
 * Hands main()'s narrow arguments to Run and returns its exit code.
 */
#include "platform/console.h"
#include "platform/entry.h"

int main(int argc, char** argv) {
  quillrelay::platform::RawArguments raw;
  raw.argc = argc;
  raw.argv = argv;
  return quillrelay::Run(raw);
}
