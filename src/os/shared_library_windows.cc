#include "os/shared_library.h"

#include "os/system_error.h"
#include "os/utf16_windows.h"
#include "os/win32_windows.h"

namespace quillrelay::os {

Error SharedLibrary::Open(const char* name, SharedLibrary* out) {
  // Never the working directory: a DLL planted there would run as us.
  HMODULE module = ::LoadLibraryExW(Utf8ToWide(name).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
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
