#include "os/shared_library.h"

namespace quillrelay::os {

Error BindLibrary(const char* name, std::span<const LibraryFunction> functions) {
  SharedLibrary library;
  if (Error err = SharedLibrary::Open(name, &library); err.failed()) return err;
  for (const LibraryFunction& function : functions) {
    if (Error err = function.BindIn(library); err.failed()) return err;
  }
  // `library` ends here unclosed: what it loaded stays for the functions
  // just handed out.
  return Error();
}

}  // namespace quillrelay::os
