#include "http/zlib.h"
#include "os/shared_library.h"

namespace quillrelay::http {
namespace {

struct Loaded {
  codec::Zlib api;
  Error error;
};

Loaded Load() {
  Loaded loaded;
  os::SharedLibrary library;
  // The soname of every zlib 1.x; libcurl, when a run loads it, depends on
  // the same file, so a token run finds it loaded already.
  Error& err = loaded.error;
  err = os::SharedLibrary::Open("libz.so.1", &library);
  if (err.ok()) err = library.Bind("inflateInit2_", &loaded.api.inflate_init2);
  if (err.ok()) err = library.Bind("inflate", &loaded.api.inflate);
  if (err.ok()) err = library.Bind("inflateEnd", &loaded.api.inflate_end);
  if (err.ok()) err = library.Bind("crc32_z", &loaded.api.crc32_z);
  if (err.ok()) err = library.Bind("zError", &loaded.api.error_text);
  return loaded;
}

}  // namespace

Error LoadZlib(const codec::Zlib** out) {
  static const Loaded kLoaded = Load();
  *out = kLoaded.error.ok() ? &kLoaded.api : nullptr;
  return kLoaded.error;
}

}  // namespace quillrelay::http
