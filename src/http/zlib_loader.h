// The process's zlib for the gzip reader. Linux opens the shared library
// (libz.so.1) the first time a reply needs it, so that runs without a gzip
// body never load it; the Windows program has zlib linked in.
#ifndef QUILLRELAY_HTTP_ZLIB_LOADER_H_
#define QUILLRELAY_HTTP_ZLIB_LOADER_H_

#include "base/error.h"
#include "codec/gzip.h"

namespace quillrelay::http {

// Once per process (later calls give the first outcome; safe from any
// thread). On success *out points to the functions for the rest of the
// process. Failure: the loader's text, naming the library or the missing
// function.
Error LoadZlib(const codec::Zlib** out);

}  // namespace quillrelay::http

#endif  // QUILLRELAY_HTTP_ZLIB_LOADER_H_
