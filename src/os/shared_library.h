// Shared libraries opened when first needed rather than at process start, so
// that a run pays for a library (its loading, its relocations, its own
// dependencies) only when it uses it.
#ifndef QUILLRELAY_OS_SHARED_LIBRARY_H_
#define QUILLRELAY_OS_SHARED_LIBRARY_H_

#include <span>
#include <string>
#include <type_traits>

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

// One row of a library's function table: the exported name and the
// caller's function pointer that receives its address. The pointer keeps
// its own type, so a row can only fill a slot of a function type, and with
// that type. `name` and `slot` must remain live while the row is in use.
class LibraryFunction {
 public:
  template <typename F>
  LibraryFunction(const char* name, F** slot) : name_(name), slot_(slot), bind_(&BindAs<F>) {
    static_assert(std::is_function_v<F>, "a library table holds functions only");
  }

  // Looks the function up in `library` and stores it into the slot (null
  // on failure). Failure: as SharedLibrary::Find.
  Error BindIn(const SharedLibrary& library) const { return bind_(library, name_, slot_); }

 private:
  template <typename F>
  static Error BindAs(const SharedLibrary& library, const char* name, void* slot) {
    return library.Bind(name, static_cast<F**>(slot));
  }

  const char* name_;
  void* slot_;
  Error (*bind_)(const SharedLibrary& library, const char* name, void* slot);
};

// Opens `name` (as SharedLibrary::Open) and fills every row of
// `functions`, in order, stopping at the first that is missing. Failure:
// the loader's text for the library or for the first missing function.
Error BindLibrary(const char* name, std::span<const LibraryFunction> functions);

// A library's function table `Api`, filled by `Fill` (BindLibrary plus
// whatever start-up the library needs) once per process: the first call
// runs `Fill`, every call gives its outcome, and calls from other threads
// wait for the first to finish. On success *out points to the table for
// the rest of the process, else it is null.
template <typename Api, Error (*Fill)(Api*)>
Error LoadOnce(const Api** out) {
  struct Loaded {
    Api api;
    Error error = Fill(&api);
  };
  static const Loaded kLoaded{};
  *out = kLoaded.error.ok() ? &kLoaded.api : nullptr;
  return kLoaded.error;
}

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_SHARED_LIBRARY_H_
