#include "tls/openssl_trust.h"

#include "tls/openssl_symbols.h"

namespace quillrelay::tls {
namespace {

// The system bundle, read only when the hashed directory lacks a
// certificate that verification asks for. On systems whose directory is
// hashed (Debian's /etc/ssl/certs) that never happens for a trusted chain:
// each issuer costs a file or two instead of parsing some 150 certificates
// every run. Elsewhere (a bundle-only store) the bundle still serves, as
// OpenSSL's default setup would have it.
int LoadBundleOnMiss(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                     X509_OBJECT* ret) {
  const OpenSsl& o = Ossl();
  if (type != X509_LU_X509) return 0;
  static char kLoaded;
  if (o.X509_LOOKUP_get_method_data(lookup) == nullptr) {
    o.X509_LOOKUP_set_method_data(lookup, &kLoaded);
    // A missing or unreadable bundle adds nothing, as with OpenSSL's own
    // default setup.
    (void)o.X509_load_cert_crl_file(lookup, o.X509_get_default_cert_file(), X509_FILETYPE_PEM);
    o.ERR_clear_error();
  }
  X509_STORE* store = o.X509_LOOKUP_get_store(lookup);
  if (store == nullptr || o.X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found =
      o.X509_OBJECT_retrieve_by_subject(o.X509_STORE_get0_objects(store), type, name);
  X509* cert = found != nullptr ? o.X509_OBJECT_get0_X509(found) : nullptr;
  int ok = cert != nullptr && o.X509_OBJECT_set1_X509(ret, cert) == 1 ? 1 : 0;
  o.X509_STORE_unlock(store);
  return ok;
}

}  // namespace

Error UseSystemTrust(SSL_CTX* ctx) {
  const OpenSsl& o = Ossl();
  static X509_LOOKUP_METHOD* const kBundleOnMiss = [] {
    X509_LOOKUP_METHOD* m = Ossl().X509_LOOKUP_meth_new("quillrelay bundle on miss");
    if (m != nullptr) Ossl().X509_LOOKUP_meth_set_get_by_subject(m, LoadBundleOnMiss);
    return m;
  }();
  X509_STORE* store = o.SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* hashed = o.X509_STORE_add_lookup(store, o.X509_LOOKUP_hash_dir());
  if (hashed == nullptr ||
      o.X509_LOOKUP_ctrl(hashed, X509_L_ADD_DIR, o.X509_get_default_cert_dir(),
                         X509_FILETYPE_PEM, nullptr) != 1) {
    return Error::Fail("tls: loading the system trust store: " + OpenSslReason("failed"));
  }
  if (kBundleOnMiss == nullptr || o.X509_STORE_add_lookup(store, kBundleOnMiss) == nullptr) {
    return Error::Fail("tls: loading the system trust store: " + OpenSslReason("failed"));
  }
  return Error();
}

}  // namespace quillrelay::tls
