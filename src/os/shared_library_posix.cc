#include <dlfcn.h>

#include "os/shared_library.h"

namespace quillrelay::os {
namespace {

std::string LoaderText(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

Error SharedLibrary::Open(const char* name, SharedLibrary* out) {
  // Lazy binding: of a library's hundreds of functions a run calls a few
  // dozen, and only those get resolved. RTLD_LOCAL keeps its symbols out of
  // the global scope, where nothing of ours looks for them.
  void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return Error::Fail(LoaderText("cannot load library"));
  out->handle_ = handle;
  return Error();
}

Error SharedLibrary::Find(const char* symbol, void** out) const {
  *out = nullptr;
  if (handle_ == nullptr) return Error::Fail("library not loaded");
  (void)::dlerror();
  void* address = ::dlsym(handle_, symbol);
  // A function's address is never null; no need for the dlerror dance that
  // a symbol of value 0 would require.
  if (address == nullptr) return Error::Fail(LoaderText("undefined symbol"));
  *out = address;
  return Error();
}

}  // namespace quillrelay::os
