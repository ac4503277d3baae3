#include "http/zlib_loader.h"
#include "os/shared_library.h"

namespace quillrelay::http {
namespace {

Error BindZlib(codec::Zlib* z) {
  const os::LibraryFunction functions[] = {
      {"inflateInit2_", &z->inflate_init2}, {"inflate", &z->inflate},
      {"inflateEnd", &z->inflate_end},      {"crc32_z", &z->crc32_z},
      {"zError", &z->error_text},
  };
  // The soname of every zlib 1.x; libcurl, when a run loads it, depends on
  // the same file, so a token run finds it loaded already.
  return os::BindLibrary("libz.so.1", functions);
}

}  // namespace

Error LoadZlib(const codec::Zlib** out) { return os::LoadOnce<codec::Zlib, BindZlib>(out); }

}  // namespace quillrelay::http
