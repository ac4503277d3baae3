// The system's trust store as both OpenSSL users of the program set it up
// (the SMTP connection's own context and libcurl's, for the token request):
// issuers looked up when verification asks for them in the system's hashed
// certificate directory, the system bundle read only if the directory lacks
// one. Parsing the whole bundle of some 150 certificates is most of what a
// TLS run would otherwise cost; a hashed directory makes it one file per
// issuer.
#ifndef QUILLRELAY_TLS_OPENSSL_TRUST_H_
#define QUILLRELAY_TLS_OPENSSL_TRUST_H_

#include <openssl/ssl.h>

#include "base/error.h"

namespace quillrelay::tls {

// Adds the two lookups to `ctx`'s store. OpenSSL must be loaded
// (LoadOpenSsl). Failure: "tls: loading the system trust store: <reason>".
Error UseSystemTrust(SSL_CTX* ctx);

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_OPENSSL_TRUST_H_
