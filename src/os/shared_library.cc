#include "os/shared_library.h"

namespace quillrelay::os {
namespace {

Error OpenFirst(std::span<const char* const> names, SharedLibrary* out) {
  Error wanted = Error::Fail("no library to open");
  for (size_t i = 0; i < names.size(); ++i) {
    Error err = SharedLibrary::Open(names[i], out);
    if (err.ok()) return err;
    // Why a fallback failed too says less than why the wanted one did.
    if (i == 0) wanted = err;
  }
  return wanted;
}

}  // namespace

Error BindLibrary(std::span<const char* const> names,
                  std::span<const LibraryFunction> functions) {
  SharedLibrary library;
  if (Error err = OpenFirst(names, &library); err.failed()) return err;
  for (const LibraryFunction& function : functions) {
    if (Error err = function.BindIn(library); err.failed()) return err;
  }
  // `library` ends here unclosed: what it loaded stays for the functions
  // just handed out.
  return Error();
}

}  // namespace quillrelay::os
