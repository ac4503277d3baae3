// How Windows splits a command line into arguments, as CommandLineToArgvW
// does, kept free of system calls so that every platform builds and tests it.
// The Windows console file takes the arguments with it and finds the one to
// scrub inside the process's own command line: one reading of the line for
// both, so the scrub always covers exactly the argument that was used.
#ifndef QUILLRELAY_OS_COMMAND_LINE_H_
#define QUILLRELAY_OS_COMMAND_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillrelay::os {

// Finds argument `index` (0 is the program name) of `line`: on success
// [*begin, *end) is its raw text, quotes and backslashes included. False
// when the line has no such argument.
//
// Rules: the program name runs to the next quote when it starts with one,
// else to the first blank (space or tab), with no escapes. Other arguments
// are separated by blanks outside quotes; 2n backslashes before a quote
// give n backslashes and the quote toggles quoting, 2n+1 give n and a
// literal quote; backslashes elsewhere are literal; inside quotes, two
// quotes in a row give one literal quote and end the quoted part.
bool FindCommandLineArgument(std::wstring_view line, int index, size_t* begin, size_t* end);
// The same on a narrow copy of the line (GetCommandLineA's, the C
// runtime's): the rules look only at blanks, quotes and backslashes.
bool FindCommandLineArgument(std::string_view line, int index, size_t* begin, size_t* end);

// Every argument of `line`, program name first, with quotes and escaping
// backslashes removed by the rules above. An empty line gives no arguments.
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);

// The text of one raw argument span, as FindCommandLineArgument gives it for
// index 1 and later, with quotes and escaping backslashes removed.
std::wstring UnquoteArgument(std::wstring_view raw);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_COMMAND_LINE_H_
