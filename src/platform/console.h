// The process's standard streams, unbuffered: every call is one write to the
// operating system, so nothing is lost when the process exits right after.
#ifndef QUILLRELAY_PLATFORM_CONSOLE_H_
#define QUILLRELAY_PLATFORM_CONSOLE_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillrelay::platform {

// Makes sure the three standard descriptors are open (a closed one is
// pointed at the null device) so that no file the process opens later can
// take their place, and stops a closed pipe from killing the process. On
// Windows neither can happen, and it does nothing.
void PrepareStandardStreams();

// Each writes all of `data`; false when the operating system refused.
bool WriteStdout(std::string_view data);
bool WriteStderr(std::string_view data);

// The command-line arguments, program name first, as UTF-8. `argc` and
// `argv` are main()'s; on Windows they are in the ANSI code page, which
// loses characters, so the arguments are taken from the wide command line
// instead.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Overwrites the process's own copies of argument `index` (argv, and on
// Windows the command line that process listings read) so that the process
// list no longer shows it. The caller must have copied it first.
void ScrubArgument(int argc, char** argv, int index);

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_CONSOLE_H_
