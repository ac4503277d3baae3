// quillrelay_system_text: test-only. Writes the operating system's text for
// the error code given as argument 1 (errno on Linux, a Win32 or Winsock
// code on Windows) to standard output, exactly as the tool puts it into its
// error texts, followed by one line feed. The end-to-end tests build their
// expected Windows texts from it: Wine's message table words many codes
// differently from Windows', so only the code and our own wording around
// it can be spelled out in a test.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "os/process.h"
#include "os/system_error.h"

namespace {

int Usage() {
  (void)quillrelay::os::WriteStderr("usage: quillrelay_system_text CODE (decimal)\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  quillrelay::os::PrepareStandardStreams();
  if (argc != 2 || argv[1][0] == '\0') return Usage();
  char* end = nullptr;
  errno = 0;
  const long code = std::strtol(argv[1], &end, 10);
  // Windows codes above INT_MAX (HRESULTs) come in as their negative int
  // value, which is how the platform function receives them as well.
  if (*end != '\0' || errno == ERANGE || code < INT_MIN || code > INT_MAX) return Usage();
  const std::string text = quillrelay::os::SystemErrorText(static_cast<int>(code));
  return quillrelay::os::WriteStdout(text + "\n") ? 0 : 1;
}
