// The one trust setup shared by both TLS clients (SMTP over OpenSSL, HTTPS
// over libcurl): the system store, or what SSL_CERT_FILE / SSL_CERT_DIR name.
#ifndef QUILLRELAY_TLS_TRUST_H_
#define QUILLRELAY_TLS_TRUST_H_

#include <string>

namespace quillrelay::tls {

struct TrustSettings {
  std::string ca_file;  // SSL_CERT_FILE when set and not empty
  std::string ca_dir;   // SSL_CERT_DIR when set and not empty
  // True when neither is set: use the system's default store.
  bool use_system_default() const { return ca_file.empty() && ca_dir.empty(); }
};

TrustSettings LoadTrustSettings();

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_TRUST_H_
