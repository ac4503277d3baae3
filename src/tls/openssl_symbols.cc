#include "tls/openssl_symbols.h"

#include "os/shared_library.h"

namespace quillrelay::tls {
namespace {

// libssl's own dependency is libcrypto, so lookups through the one library
// find the functions of both. libcurl, when a run loads it too, depends on
// the same file and shares this copy.
Error BindOpenSsl(OpenSsl* api) {
  const os::LibraryFunction functions[] = {
#define QUILLRELAY_OPENSSL_ROW(name) {#name, &api->name},
      QUILLRELAY_OPENSSL_FUNCTIONS(QUILLRELAY_OPENSSL_ROW)
#undef QUILLRELAY_OPENSSL_ROW
  };
  if (Error err = os::BindLibrary("libssl.so.3", functions); err.failed()) return err;
  // OpenSSL's exit handler frees every table it built just before the
  // process returns all its memory anyway (its cost is measured in
  // doc/performance.md). Only the first initialisation in a process can turn it off.
  if (api->OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    return Error::Fail("libssl.so.3: initialisation failed");
  }
  return Error();
}

}  // namespace

Error LoadOpenSsl(const OpenSsl** out) { return os::LoadOnce<OpenSsl, BindOpenSsl>(out); }

const OpenSsl& Ossl() {
  const OpenSsl* api = nullptr;
  (void)LoadOpenSsl(&api);
  return *api;
}

std::string OpenSslReason(const char* fallback) {
  const OpenSsl& o = Ossl();
  unsigned long code = o.ERR_get_error();
  const char* reason = code != 0 ? o.ERR_reason_error_string(code) : nullptr;
  o.ERR_clear_error();
  return reason ? reason : fallback;
}

}  // namespace quillrelay::tls
