#include "tls/openssl_trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tls/openssl_symbols.h"

namespace quillrelay::tls {
namespace {

// The test links OpenSSL itself for what it checks with; the code under
// test reaches the same library through LoadOpenSsl.
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// The first certificate of the system bundle: a root that the hashed
// directory holds too.
Cert FirstSystemRoot() {
  BIO* bio = BIO_new_file(X509_get_default_cert_file(), "r");
  if (bio == nullptr) return nullptr;
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// A certificate whose issuer no store holds.
Cert OrphanCertificate() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return nullptr;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("quillrelay orphan");
  const auto* nobody = reinterpret_cast<const unsigned char*>("quillrelay unknown issuer");
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, nobody, -1, -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

// Verifies `cert` against `ctx`'s store; the verification error.
int Verify(SSL_CTX* ctx, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> verify(X509_STORE_CTX_new());
  if (!verify || X509_STORE_CTX_init(verify.get(), SSL_CTX_get_cert_store(ctx), cert, nullptr) != 1) {
    return -1;
  }
  (void)X509_verify_cert(verify.get());
  return X509_STORE_CTX_get_error(verify.get());
}

int CertificatesHeld(SSL_CTX* ctx) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
}

// Issuers come from the hashed directory one at a time; the bundle is read
// only once verification asks for a certificate the directory lacks.
TEST(OpenSslTrustTest, DirectoryFirstBundleOnMiss) {
  std::error_code ec;
  if (!std::filesystem::is_directory(X509_get_default_cert_dir(), ec) ||
      !std::filesystem::exists(X509_get_default_cert_file(), ec)) {
    GTEST_SKIP() << "no system certificate directory and bundle here";
  }
  const OpenSsl* api = nullptr;
  ASSERT_TRUE(LoadOpenSsl(&api).ok());
  Cert root = FirstSystemRoot();
  ASSERT_TRUE(root);
  Cert orphan = OrphanCertificate();
  ASSERT_TRUE(orphan);

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(UseSystemTrust(ctx.get()).ok());
  EXPECT_EQ(CertificatesHeld(ctx.get()), 0);

  // A root of the system store is trusted, found in the directory alone.
  EXPECT_EQ(Verify(ctx.get(), root.get()), X509_V_OK);
  const int after_root = CertificatesHeld(ctx.get());
  EXPECT_GE(after_root, 1);
  EXPECT_LE(after_root, 3);

  // An unknown issuer is looked for in the bundle too, in vain, and no
  // certificate of the bundle is decoded for it: the index knows none has
  // that subject.
  const size_t decoded = BundleCertificatesDecoded();
  EXPECT_EQ(Verify(ctx.get(), orphan.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(CertificatesHeld(ctx.get()), after_root);
  EXPECT_EQ(BundleCertificatesDecoded(), decoded);
}

}  // namespace
}  // namespace quillrelay::tls
