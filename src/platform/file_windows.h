// The parts of the Windows file layer that decide texts and outcomes from
// system error codes, apart from the calls that produce the codes, so that
// tests can hand them codes Wine never gives (error 53 for a missing network
// path) and Windows' own message texts.
#ifndef QUILLRELAY_PLATFORM_FILE_WINDOWS_H_
#define QUILLRELAY_PLATFORM_FILE_WINDOWS_H_

#include <functional>
#include <string>

#include "platform/file.h"

namespace quillrelay::platform {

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

// How a failed status query counts: not found only for a missing file,
// path or network path (2, 3, 53); anything else means something is there.
StatResult StatResultForError(unsigned long code);

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_FILE_WINDOWS_H_
