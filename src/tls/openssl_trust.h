// Trust stores as both OpenSSL users of the program set them up (the SMTP
// connection's own context and libcurl's, for the token request), so that
// a run decodes only the certificates its chain needs:
//   - the system store: issuers looked up when verification asks for them
//     in the system's hashed certificate directory (TrustDirectory), and
//     in the system bundle only if the directory lacks one;
//   - a bundle file (SSL_CERT_FILE, or that system bundle): indexed by
//     subject when first needed (cert_bundle.h), and only the certificates
//     whose subject verification asks for are decoded, every one of that
//     name, in the file's order. A file we cannot vouch for reading as
//     OpenSSL would is loaded whole by OpenSSL, as it always was.
//   - a bundle file and a directory (SSL_CERT_FILE and SSL_CERT_DIR): the
//     bundle first, the directory asked only for a subject the bundle
//     lacks, the order in which OpenSSL's default set-up fills its store.
// Parsing a whole system bundle, every certificate decoded, would otherwise
// be most of what a TLS run costs (doc/performance.md has the figures).
//
// What still differs from OpenSSL loading the bundle whole:
//   - a block whose PEM and certificate outline we read but whose inside
//     OpenSSL cannot decode (a damaged extension, say) made OpenSSL refuse
//     the whole file; the index keeps the file and skips that certificate
//     when a chain asks for its subject;
//   - the system store asks its directory before its bundle (OpenSSL asks
//     the bundle first): on systems whose bundle and directory hold the
//     same certificates, as Debian's do, that changes nothing but the cost;
//   - a bundle path that names anything but a regular file is refused
//     unread (see TrustBundleFile).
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
// certificates trusted, and a failure with OpenSSL's reason (OpenSslReason)
// for the same unreadable, empty or broken files. Anything but a regular
// file fails at once with "not a regular file", unread: a named pipe or a
// terminal may never end. The file is read and indexed now (once per
// process and path); certificates are decoded on demand.
Error TrustBundleFile(SSL_CTX* ctx, const std::string& path);

// Trusts the hashed certificate directory `dir` (several joined by ':'),
// as SSL_CTX_load_verify_locations(ctx, NULL, dir) would: "<hash>.<n>" of
// the subject verification asks for, read when it asks, every certificate
// of each. A file there that is not a regular file is taken as missing and
// never read: a named pipe might never end. Fails only when OpenSSL
// cannot add the lookup, with its reason.
Error TrustDirectory(SSL_CTX* ctx, const std::string& dir);

// Which of the two a failure of TrustBundleThenDirectory is about.
enum class TrustSource { kBundle, kDirectory };

// SSL_CERT_FILE with, when `dir` is not empty, SSL_CERT_DIR, in OpenSSL's
// order: the bundle `path` (TrustBundleFile), then the hashed directory
// `dir`, asked only for subjects the bundle lacks. On failure *failed says
// which one failed and the text is TrustBundleFile's or OpenSSL's reason.
Error TrustBundleThenDirectory(SSL_CTX* ctx, const std::string& path, const std::string& dir,
                               TrustSource* failed);

// How many certificates the bundle lookups of this process have decoded in
// full, for tests that show which ones an index spares.
size_t BundleCertificatesDecoded();

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_OPENSSL_TRUST_H_
