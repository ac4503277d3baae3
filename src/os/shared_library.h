// Shared libraries opened when first needed rather than at process start, so
// that a run pays for a library (its loading, its relocations, its own
// dependencies) only when it uses it.
#ifndef QUILLRELAY_OS_SHARED_LIBRARY_H_
#define QUILLRELAY_OS_SHARED_LIBRARY_H_

#include <string>

#include "base/error.h"

namespace quillrelay::os {

// An opened library. It stays loaded for the rest of the process: the
// libraries opened this way keep global state (and exit handlers) that
// unloading would pull out from under them.
class SharedLibrary {
 public:
  SharedLibrary() = default;

  // Opens `name`, a versioned file name looked up the system's way
  // ("libcurl.so.4"). Failure: the loader's own text, which names the file
  // ("libcurl.so.4: cannot open shared object file: No such file or
  // directory").
  static Error Open(const char* name, SharedLibrary* out);

  // The address of the function `symbol` in the library or the libraries it
  // depends on. Failure: the loader's text ("...: undefined symbol: x").
  Error Find(const char* symbol, void** out) const;

  // Find, stored into a function pointer of the caller's type.
  template <typename F>
  Error Bind(const char* symbol, F** out) const {
    void* address = nullptr;
    Error err = Find(symbol, &address);
    *out = reinterpret_cast<F*>(address);
    return err;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_SHARED_LIBRARY_H_
