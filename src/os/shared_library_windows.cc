#include "os/shared_library.h"

#include "os/shared_library_windows.h"
#include "os/system_error.h"
#include "os/utf16_windows.h"
#include "os/win32_windows.h"

namespace quillrelay::os {

Error LimitLibrarySearchToSystem(const SetDefaultDllDirectoriesCall& call) {
  // Without it, LoadLibrary, and every component that calls it for us
  // (the TLS and HTTP stacks load their providers as they go), searches
  // the program's folder, then the system's, then the working directory
  // and PATH.
  const bool done = call ? call(LOAD_LIBRARY_SEARCH_SYSTEM32)
                         : ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
  if (done) return Error();
  return Error::Fail("SetDefaultDllDirectories: " +
                     SystemErrorText(static_cast<int>(::GetLastError())));
}

Error SharedLibrary::Open(const char* name, SharedLibrary* out) {
  // The system directory alone, as for every load of the process: a DLL
  // planted in the working directory or beside the program would run as us.
  HMODULE module =
      ::LoadLibraryExW(Utf8ToWide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return Error::Fail(std::string(name) + ": " +
                       SystemErrorText(static_cast<int>(::GetLastError())));
  }
  out->handle_ = module;
  return Error();
}

Error SharedLibrary::Find(const char* symbol, void** out) const {
  *out = nullptr;
  if (handle_ == nullptr) return Error::Fail("library not loaded");
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  if (address == nullptr) {
    return Error::Fail(std::string("undefined symbol ") + symbol + ": " +
                       SystemErrorText(static_cast<int>(::GetLastError())));
  }
  *out = reinterpret_cast<void*>(address);
  return Error();
}

}  // namespace quillrelay::os
