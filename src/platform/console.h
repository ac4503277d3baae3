// The process's standard streams, unbuffered: every call is one write to the
// operating system, so nothing is lost when the process exits right after.
#ifndef QUILLRELAY_PLATFORM_CONSOLE_H_
#define QUILLRELAY_PLATFORM_CONSOLE_H_

#include <string_view>

namespace quillrelay::platform {

// Makes sure the three standard descriptors are open (a closed one is
// pointed at the null device) so that no file the process opens later can
// take their place, and stops a closed pipe from killing the process.
void PrepareStandardStreams();

// Each writes all of `data`; false when the operating system refused.
bool WriteStdout(std::string_view data);
bool WriteStderr(std::string_view data);

// Overwrites the process's own copy of argument `index` so that the process
// list no longer shows it. The caller must have copied it first.
void ScrubArgument(int argc, char** argv, int index);

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_CONSOLE_H_
