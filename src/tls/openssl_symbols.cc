#include "tls/openssl_symbols.h"

#include "os/shared_library.h"

namespace quillrelay::tls {
namespace {

struct Loaded {
  OpenSsl api;
  Error error;
};

Loaded Load() {
  Loaded loaded;
  os::SharedLibrary library;
  // libssl's own dependency is libcrypto, so lookups through this one
  // handle find the functions of both. libcurl, when a run loads it too,
  // depends on the same file and shares this copy.
  loaded.error = os::SharedLibrary::Open("libssl.so.3", &library);
#define QUILLRELAY_OPENSSL_BIND(name) \
  if (loaded.error.ok()) loaded.error = library.Bind(#name, &loaded.api.name);
  QUILLRELAY_OPENSSL_FUNCTIONS(QUILLRELAY_OPENSSL_BIND)
#undef QUILLRELAY_OPENSSL_BIND
  // OpenSSL's exit handler frees every table it built (a tenth of a TLS
  // run's instructions) just before the process returns all its memory
  // anyway. Only the first initialisation in a process can turn it off.
  if (loaded.error.ok() && loaded.api.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    loaded.error = Error::Fail("libssl.so.3: initialisation failed");
  }
  return loaded;
}

}  // namespace

Error LoadOpenSsl(const OpenSsl** out) {
  static const Loaded kLoaded = Load();
  *out = kLoaded.error.ok() ? &kLoaded.api : nullptr;
  return kLoaded.error;
}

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
