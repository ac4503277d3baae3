// Trust stores as both OpenSSL users of the program set them up (the SMTP
// connection's own context and libcurl's, for the token request), so that
// a run decodes only the certificates its chain needs:
//   - the system store: issuers looked up when verification asks for them
//     in the system's hashed certificate directory, and in the system
//     bundle only if the directory lacks one;
//   - a bundle file (SSL_CERT_FILE, or that system bundle): indexed by
//     subject when first needed (cert_bundle.h), and only the certificates
//     whose subject verification asks for are decoded, every one of that
//     name, in the file's order. A file we cannot vouch for reading as
//     OpenSSL would is loaded whole by OpenSSL, as it always was.
// Parsing a whole system bundle, every certificate decoded, would otherwise
// be most of what a TLS run costs (doc/performance.md has the figures).
#ifndef QUILLRELAY_TLS_OPENSSL_TRUST_H_
#define QUILLRELAY_TLS_OPENSSL_TRUST_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace quillrelay::tls {

// Adds the system store's two lookups to `ctx`'s store. OpenSSL must be
// loaded (LoadOpenSsl). Failure: "tls: loading the system trust store: <reason>".
Error UseSystemTrust(SSL_CTX* ctx);

// The same with another directory and bundle than the system's, for tests.
Error UseDirectoryThenBundle(SSL_CTX* ctx, const std::string& dir, const std::string& bundle_path);

// Trusts the certificates of the PEM file at `path`, with the outcome that
// SSL_CTX_load_verify_locations(ctx, path, NULL) would have: the same
// certificates trusted, and false (the reason queued in OpenSSL's error
// queue, OpenSslReason) for the same unreadable, empty or broken files.
// The file is read and indexed now; certificates are decoded on demand.
bool TrustBundleFile(SSL_CTX* ctx, const std::string& path);

// How many certificates the bundle lookups of this process have decoded in
// full, for tests that show which ones an index spares.
size_t BundleCertificatesDecoded();

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_OPENSSL_TRUST_H_
