// The Windows API as every Windows file includes it: the platform files of
// the lower rooms (*_windows.cc and *_windows.h, tls_schannel.cc,
// https_winhttp.cc) and their Windows tests; nothing else.
#ifndef QUILLRELAY_OS_WIN32_WINDOWS_H_
#define QUILLRELAY_OS_WIN32_WINDOWS_H_

// windows.h defines min() and max() as macros, which breaks std::min and
// Deadline::max(); the lean variant also leaves out the old winsock.h, which
// clashes with winsock2.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <windows.h>

// CreateFile is a macro for CreateFileW; left alone it would rename
// os::CreateFile in every file that sees both headers. The Windows
// files call ::CreateFileW by its own name.
#undef CreateFile

#endif  // QUILLRELAY_OS_WIN32_WINDOWS_H_
