// How Windows error codes become text, apart from the message lookup, so
// that tests can hand it Windows' own message texts, which Wine lacks.
#ifndef QUILLRELAY_OS_SYSTEM_ERROR_WINDOWS_H_
#define QUILLRELAY_OS_SYSTEM_ERROR_WINDOWS_H_

#include <functional>
#include <string>

namespace quillrelay::os {

// Looks up the system's message for `code` in `language` (a LANGID; 0 for
// the system's own search order); false when there is none.
using SystemMessageLookup =
    std::function<bool(unsigned long code, unsigned short language, std::wstring* out)>;

// The message lookup of the running system (FormatMessageW).
bool SystemMessage(unsigned long code, unsigned short language, std::wstring* out);

// The description used in error texts: US English first, else the
// system's search order, trailing line breaks and blanks removed; a code
// without any message reads "unknown error <code>".
std::string DescribeSystemError(unsigned long code, const SystemMessageLookup& lookup);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_SYSTEM_ERROR_WINDOWS_H_
