#include "http/zlib_loader.h"

namespace quillrelay::http {

Error LoadZlib(const codec::Zlib** out) {
  // Linked in statically: nothing to open, nothing that can fail.
  static const codec::Zlib kLinked = {&::inflateInit2_, &::inflate, &::inflateEnd, &::crc32_z,
                                      &::zError};
  *out = &kLinked;
  return Error();
}

}  // namespace quillrelay::http
