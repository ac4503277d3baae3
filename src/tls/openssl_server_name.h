// The server's name on an OpenSSL connection: the SNI it sends, and the
// name half of verifying its certificate, decided by CertificateMatchesName
// (cert_name.h) on the names cert_der.h reads from the leaf, the rule and
// reader the Windows build uses, never by OpenSSL's own X509_check_host.
#ifndef QUILLRELAY_TLS_OPENSSL_SERVER_NAME_H_
#define QUILLRELAY_TLS_OPENSSL_SERVER_NAME_H_

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::tls {

// Makes every verification in `ctx`'s store check the leaf against the
// name SetServerName gave the connection, at the place of OpenSSL's own
// host check: after the chain is built to a trust anchor and its
// extensions and key sizes are checked, before revocation, signatures,
// validity periods, name constraints and policies, so that a certificate
// with two faults reports the same one as before and as the Windows build.
// A leaf not valid for the name (or a verification without a name) fails
// with X509_V_ERR_HOSTNAME_MISMATCH, told to the verification callback as
// OpenSSL tells its own failures. Call after the store's trust is set up;
// OpenSSL must be loaded (LoadOpenSsl).
void CheckServerNameInVerification(SSL_CTX* ctx);

// Names the server of `ssl`: its SNI is ServerNameIndication(*server_name)
// (none for an IP literal), and its certificate is verified for
// *server_name. `server_name` must remain live while `ssl` is in use.
// Failure: "tls: " and OpenSSL's reason, or "tls: invalid server name".
Error SetServerName(SSL* ssl, const std::string* server_name);

// Whether `leaf` is valid for `server_name`: its DER read by
// CertificateNamesFromDer, then CertificateMatchesName.
bool LeafMatchesName(X509* leaf, std::string_view server_name);

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_OPENSSL_SERVER_NAME_H_
