// The process's standard streams, unbuffered: every call is one write to the
// operating system, so nothing is lost when the process exits right after.
#ifndef QUILLRELAY_OS_PROCESS_H_
#define QUILLRELAY_OS_PROCESS_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillrelay::os {

// Makes sure the three standard descriptors are open (a closed one is
// pointed at the null device) so that no file the process opens later can
// take their place, and stops a closed pipe from killing the process. On
// Windows neither can happen, and it does nothing.
void PrepareStandardStreams();

// Each writes all of `data`; false when the operating system refused.
bool WriteStdout(std::string_view data);
bool WriteStderr(std::string_view data);

// The command line as the process entry point (app/entry_posix.cc,
// app/entry_windows.cc) received it: main()'s arguments on Linux, wmain()'s on
// Windows; the other pointer stays null.
struct RawArguments {
  int argc = 0;
  char** argv = nullptr;
  wchar_t** wargv = nullptr;
};

// The command-line arguments, program name first, as UTF-8. On Windows
// they are split from the process's wide command line by the system's rules
// (os/command_line.h).
std::vector<std::string> CommandLineArguments(const RawArguments& raw);

// Overwrites the process's own copies of argument `index` so that the
// process list no longer shows it: argv on Linux (what /proc/PID/cmdline
// reads); on Windows the command line of the process parameters block
// (what other processes read), GetCommandLineW's and GetCommandLineA's
// buffers, and the C runtime's copies (its narrow and wide command lines
// and argument vectors). The caller must have copied it first.
void ScrubArgument(RawArguments& raw, int index);

// Ends the process at once with `status`; nothing buffered in the process
// is flushed (there is nothing: every write above went straight out).
// Linux: _exit. Windows: ExitProcess, or TerminateProcess on the process
// itself once a helper thread was left behind (os/thread.h), so that
// no DLL detach code runs that could wait on a lock that thread holds.
[[noreturn]] void EndProcess(int status);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_PROCESS_H_
