#include "tls/trust.h"

#include <cstdlib>

namespace quillrelay::tls {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

TrustSettings LoadTrustSettings() {
  // The OpenSSL convention, so that a site's own CA bundle applies to both
  // the SMTP and the token connection alike.
  TrustSettings t;
  t.ca_file = Env("SSL_CERT_FILE");
  t.ca_dir = Env("SSL_CERT_DIR");
  return t;
}

}  // namespace quillrelay::tls
