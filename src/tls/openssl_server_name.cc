#include "tls/openssl_server_name.h"

#include <memory>
#include <string>

#include "tls/cert_der.h"
#include "tls/cert_name.h"
#include "tls/openssl_symbols.h"

namespace quillrelay::tls {
namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { Ossl().X509_STORE_CTX_free(ctx); }
};

// Where a connection keeps the name its certificate is checked for.
int ServerNameIndex() {
  static const int kIndex =
      Ossl().CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

// OpenSSL's own revocation step, which the store's hook takes the place of
// and then runs: only a verification context made without a store hands
// it out.
X509_STORE_CTX_check_revocation_fn DefaultRevocationCheck() {
  static const X509_STORE_CTX_check_revocation_fn kCheck = [] {
    const OpenSsl& o = Ossl();
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(o.X509_STORE_CTX_new());
    if (!ctx || o.X509_STORE_CTX_init(ctx.get(), nullptr, nullptr, nullptr) != 1) {
      return X509_STORE_CTX_check_revocation_fn{nullptr};
    }
    return o.X509_STORE_CTX_get_check_revocation(ctx.get());
  }();
  return kCheck;
}

// OpenSSL's verification runs: build the chain, check extensions, check
// key sizes, check the host (only when a host was set, and none is), then
// revocation. Hooking revocation puts our name check exactly where
// OpenSSL's stood, with every earlier fault already reported and every
// later one still to come.
int CheckNameThenRevocation(X509_STORE_CTX* ctx) {
  const OpenSsl& o = Ossl();
  auto* ssl =
      static_cast<SSL*>(o.X509_STORE_CTX_get_ex_data(ctx, o.SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* name =
      ssl != nullptr ? static_cast<const std::string*>(o.SSL_get_ex_data(ssl, ServerNameIndex()))
                     : nullptr;
  X509* leaf = o.X509_STORE_CTX_get0_cert(ctx);
  if (name == nullptr || leaf == nullptr || !LeafMatchesName(leaf, *name)) {
    // As OpenSSL reports a fault: the callback decides whether to go on.
    o.X509_STORE_CTX_set_error_depth(ctx, 0);
    o.X509_STORE_CTX_set_current_cert(ctx, leaf);
    o.X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    X509_STORE_CTX_verify_cb callback = o.X509_STORE_CTX_get_verify_cb(ctx);
    if (callback == nullptr || callback(0, ctx) == 0) return 0;
  }
  X509_STORE_CTX_check_revocation_fn revocation = DefaultRevocationCheck();
  if (revocation == nullptr) {
    o.X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  return revocation(ctx);
}

}  // namespace

void CheckServerNameInVerification(SSL_CTX* ctx) {
  const OpenSsl& o = Ossl();
  o.X509_STORE_set_check_revocation(o.SSL_CTX_get_cert_store(ctx), CheckNameThenRevocation);
}

Error SetServerName(SSL* ssl, const std::string* server_name) {
  const OpenSsl& o = Ossl();
  const std::string sni = ServerNameIndication(*server_name);
  // The extension's name is a C string here: one with a NUL inside would
  // go out cut short.
  if (sni.find('\0') != std::string::npos) return Error::Fail("tls: invalid server name");
  if (!sni.empty() && o.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                 const_cast<char*>(sni.c_str())) != 1) {
    return Error::Fail("tls: " + OpenSslReason("invalid server name"));
  }
  if (o.SSL_set_ex_data(ssl, ServerNameIndex(), const_cast<std::string*>(server_name)) != 1) {
    return Error::Fail("tls: " + OpenSslReason("invalid server name"));
  }
  return Error();
}

bool LeafMatchesName(X509* leaf, std::string_view server_name) {
  std::string der;
  if (!EncodeDer(Ossl().i2d_X509, leaf, &der)) return false;
  CertificateNames names;
  return CertificateNamesFromDer(der, &names) && CertificateMatchesName(names, server_name);
}

}  // namespace quillrelay::tls
