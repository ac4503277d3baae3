#include "tls/openssl_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  if (!verify ||
      X509_STORE_CTX_init(verify.get(), SSL_CTX_get_cert_store(ctx), cert, nullptr) != 1) {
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

// --- Trust from a bundle file -------------------------------------------

using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
using Name = std::unique_ptr<X509_NAME, NameFree>;

// A name of one common name, its value of ASN.1 string type `type` with
// exactly these bytes.
Name CommonName(const std::string& value, int type = V_ASN1_PRINTABLESTRING) {
  Name name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, type,
                                          reinterpret_cast<const unsigned char*>(value.data()),
                                          static_cast<int>(value.size()), -1, 0) != 1) {
    return nullptr;
  }
  return name;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct CertOptions {
  bool ca = true;
  bool key_ids = true;       // subject and authority key identifiers
  long valid_until = 86400;  // seconds from now
};

// A certificate for `key` named `subject`, issued as `issuer_name` and
// signed with `signer` (`issuer` null: self-signed).
Cert Issue(const X509_NAME* subject, EVP_PKEY* key, X509* issuer, const X509_NAME* issuer_name,
           EVP_PKEY* signer, CertOptions options = {}) {
  static long serial = 1;
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * 86400) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.valid_until) == nullptr ||
      X509_set_subject_name(cert.get(), subject) != 1 ||
      X509_set_issuer_name(cert.get(), issuer_name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509* signing = issuer != nullptr ? issuer : cert.get();
  if (options.ca && !AddExtension(cert.get(), signing, NID_basic_constraints, "critical,CA:TRUE")) {
    return nullptr;
  }
  if (options.key_ids &&
      (!AddExtension(cert.get(), signing, NID_subject_key_identifier, "hash") ||
       !AddExtension(cert.get(), signing, NID_authority_key_identifier, "keyid:always"))) {
    return nullptr;
  }
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// As a CERTIFICATE block or, `with_trust`, as a TRUSTED CERTIFICATE block
// with (empty) trust settings.
std::string Pem(X509* cert, bool with_trust = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (bio != nullptr &&
      (with_trust ? PEM_write_bio_X509_AUX(bio, cert) : PEM_write_bio_X509(bio, cert)) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return text;
}

// Certificates of one test: CAs, some sharing a subject, and leaves.
class BundleTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const OpenSsl* api = nullptr;
    ASSERT_TRUE(LoadOpenSsl(&api).ok());
    all_ = new Certificates();
    ASSERT_TRUE(all_->Make());
  }
  static void TearDownTestSuite() {
    delete all_;
    all_ = nullptr;
  }

  struct Certificates {
    Key root_key, twin_key, intermediate_key, encoded_key, leaf_key;
    Cert root, twin, expired_root, intermediate, encoded_ca;
    Cert leaf, leaf_without_ids, leaf_of_intermediate, leaf_of_encoded;
    std::vector<Cert> fillers;

    bool Make() {
      for (Key* key : {&root_key, &twin_key, &intermediate_key, &encoded_key, &leaf_key}) {
        key->reset(EVP_EC_gen("P-256"));
        if (!*key) return false;
      }
      Name root_name = CommonName("Quillrelay Bundle Root");
      Name intermediate_name = CommonName("Quillrelay Bundle Intermediate");
      Name leaf_name = CommonName("localhost");
      // The CA's name as a PrintableString; its leaf names the issuer in a
      // UTF8String with other case and blanks, the same name to OpenSSL.
      Name encoded_name = CommonName("Quillrelay Encoded CA");
      Name encoded_as_issuer = CommonName("  quillrelay   ENCODED ca ", V_ASN1_UTF8STRING);
      if (!root_name || !intermediate_name || !leaf_name || !encoded_name || !encoded_as_issuer) {
        return false;
      }
      root = Issue(root_name.get(), root_key.get(), nullptr, root_name.get(), root_key.get());
      // Same subject, another key: its leaf's signature fails with it.
      twin = Issue(root_name.get(), twin_key.get(), nullptr, root_name.get(), twin_key.get());
      // Same subject and key, past its end.
      expired_root = Issue(root_name.get(), root_key.get(), nullptr, root_name.get(),
                           root_key.get(), {.valid_until = -86400});
      if (!root || !twin || !expired_root) return false;
      intermediate = Issue(intermediate_name.get(), intermediate_key.get(), root.get(),
                           root_name.get(), root_key.get());
      encoded_ca = Issue(encoded_name.get(), encoded_key.get(), nullptr, encoded_name.get(),
                         encoded_key.get());
      if (!intermediate || !encoded_ca) return false;
      const CertOptions leaf_options{.ca = false};
      leaf = Issue(leaf_name.get(), leaf_key.get(), root.get(), root_name.get(), root_key.get(),
                   leaf_options);
      leaf_without_ids = Issue(leaf_name.get(), leaf_key.get(), root.get(), root_name.get(),
                               root_key.get(), {.ca = false, .key_ids = false});
      leaf_of_intermediate = Issue(leaf_name.get(), leaf_key.get(), intermediate.get(),
                                   intermediate_name.get(), intermediate_key.get(), leaf_options);
      leaf_of_encoded = Issue(leaf_name.get(), leaf_key.get(), encoded_ca.get(),
                              encoded_as_issuer.get(), encoded_key.get(), leaf_options);
      if (!leaf || !leaf_without_ids || !leaf_of_intermediate || !leaf_of_encoded) return false;
      for (int i = 0; i < 20; ++i) {
        Name name = CommonName("Quillrelay Filler " + std::to_string(i));
        Key key(EVP_EC_gen("P-256"));
        if (!name || !key) return false;
        fillers.push_back(Issue(name.get(), key.get(), nullptr, name.get(), key.get()));
        if (!fillers.back()) return false;
      }
      return true;
    }

    // The fillers from `from` to `to`, as PEM.
    std::string Fillers(size_t from, size_t to) const {
      std::string text;
      for (size_t i = from; i < to; ++i) text += Pem(fillers[i].get());
      return text;
    }
  };

  static std::string WriteBundle(const std::string& text) {
    static int count = 0;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quillrelay-bundle-" + std::to_string(::getpid()) + "-" +
                               std::to_string(count++) + ".pem"))
                                 .string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static Certificates* all_;
};

BundleTrustTest::Certificates* BundleTrustTest::all_ = nullptr;

// Every chain verifies against the indexed bundle exactly as against the
// same file loaded whole, and only certificates of the subjects the chain
// asks for are decoded.
TEST_F(BundleTrustTest, VerifiesAsTheWholeFileWouldDecodingOnlyWhatTheChainNames) {
  const Certificates& c = *all_;
  struct Case {
    const char* name;
    std::string bundle;
    X509* leaf;
    int want;
    size_t decoded;
  };
  const std::string root = Pem(c.root.get());
  const std::vector<Case> cases = {
      {"issuer in the middle", c.Fillers(0, 10) + root + c.Fillers(10, 20), c.leaf.get(), X509_V_OK,
       1},
      {"issuer absent", c.Fillers(0, 20), c.leaf.get(),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
      {"another key of the issuer's name first", c.Fillers(0, 5) + Pem(c.twin.get()) + root,
       c.leaf.get(), X509_V_OK, 2},
      {"an expired root of the name first", Pem(c.expired_root.get()) + c.Fillers(0, 5) + root,
       c.leaf.get(), X509_V_OK, 2},
      // Without key identifiers the verifier takes the first of the name in
      // the file: the order is kept, and so is the outcome.
      {"another key first, no key identifiers", Pem(c.twin.get()) + root, c.leaf_without_ids.get(),
       X509_V_ERR_CERT_SIGNATURE_FAILURE, 2},
      {"the same, the right key first", root + Pem(c.twin.get()), c.leaf_without_ids.get(),
       X509_V_OK, 2},
      {"intermediate from the bundle", root + c.Fillers(0, 10) + Pem(c.intermediate.get()),
       c.leaf_of_intermediate.get(), X509_V_OK, 2},
      {"issuer named in another string type", c.Fillers(0, 10) + Pem(c.encoded_ca.get()),
       c.leaf_of_encoded.get(), X509_V_OK, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = WriteBundle(test.bundle);
    std::unique_ptr<SSL_CTX, CtxFree> indexed(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL_CTX, CtxFree> whole(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(indexed && whole);
    ASSERT_EQ(SSL_CTX_load_verify_locations(whole.get(), path.c_str(), nullptr), 1);
    const size_t before = BundleCertificatesDecoded();
    ASSERT_TRUE(TrustBundleFile(indexed.get(), path).ok());
    EXPECT_EQ(CertificatesHeld(indexed.get()), 0);
    EXPECT_EQ(Verify(whole.get(), test.leaf), test.want);
    EXPECT_EQ(Verify(indexed.get(), test.leaf), test.want);
    EXPECT_EQ(BundleCertificatesDecoded() - before, test.decoded);
    std::filesystem::remove(path);
  }
}

// A file we cannot index is OpenSSL's to load whole: it is refused, or
// trusted, exactly as before, with the same reason.
TEST_F(BundleTrustTest, FilesNotIndexedAreLoadedAsBefore) {
  const Certificates& c = *all_;
  std::string damaged = Pem(c.twin.get());
  damaged[damaged.find('\n') + 10] = '*';
  std::string trusted = Pem(c.root.get());
  // A block of another kind that OpenSSL reads: the index stands aside.
  const std::string with_trust_settings = Pem(c.root.get(), /*with_trust=*/true);
  struct Case {
    const char* name;
    std::string bundle;  // "" for no file at all
    bool loads;
  };
  const std::vector<Case> cases = {
      {"damaged block before the issuer", c.Fillers(0, 3) + damaged + trusted, false},
      {"no certificate", "# nothing here\n", false},
      {"missing file", "", false},
      {"TRUSTED CERTIFICATE block", with_trust_settings, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path =
        test.bundle.empty() ? "/nonexistent/quillrelay-bundle.pem" : WriteBundle(test.bundle);
    std::unique_ptr<SSL_CTX, CtxFree> indexed(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL_CTX, CtxFree> whole(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(indexed && whole);
    ERR_clear_error();
    const bool whole_loads = SSL_CTX_load_verify_locations(whole.get(), path.c_str(), nullptr) == 1;
    const std::string whole_reason = OpenSslReason("failed");
    const Error indexed_error = TrustBundleFile(indexed.get(), path);
    const bool indexed_loads = indexed_error.ok();
    if (!test.loads) {
      EXPECT_EQ(indexed_error.text(), whole_reason);
    }
    EXPECT_EQ(whole_loads, test.loads);
    EXPECT_EQ(indexed_loads, test.loads);
    if (test.loads) {
      EXPECT_EQ(Verify(indexed.get(), c.leaf.get()), Verify(whole.get(), c.leaf.get()));
      EXPECT_EQ(CertificatesHeld(indexed.get()), CertificatesHeld(whole.get()));
    }
    if (!test.bundle.empty()) std::filesystem::remove(path);
  }
}

// Where the directory lacks an issuer, the bundle serves it, read when
// first needed and decoded only for that issuer; a bundle OpenSSL must
// read itself is loaded whole at that point, and a broken one adds
// nothing, as OpenSSL's default setup would have it.
TEST_F(BundleTrustTest, BundleBehindAnEmptyDirectory) {
  const Certificates& c = *all_;
  const std::string root = Pem(c.root.get());
  std::string damaged = Pem(c.twin.get());
  damaged[damaged.find('\n') + 10] = '*';
  struct Case {
    const char* name;
    std::string bundle;
    int want;
    size_t decoded;
  };
  const std::vector<Case> cases = {
      {"issuer in the bundle", c.Fillers(0, 10) + root + c.Fillers(10, 20), X509_V_OK, 1},
      {"issuer absent", c.Fillers(0, 20), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
      {"damaged block before the issuer", damaged + root,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
      {"commentary in the bundle", "# roots\n" + root + "# end\n", X509_V_OK, 1},
      {"a block OpenSSL reads itself", c.Fillers(0, 3) + Pem(c.root.get(), /*with_trust=*/true),
       X509_V_OK, 0},
  };
  const std::filesystem::path empty_dir = std::filesystem::temp_directory_path() /
                                          ("quillrelay-empty-certs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty_dir);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = WriteBundle(test.bundle);
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    const size_t before = BundleCertificatesDecoded();
    ASSERT_TRUE(UseDirectoryThenBundle(ctx.get(), empty_dir.string(), path).ok());
    EXPECT_EQ(Verify(ctx.get(), c.leaf.get()), test.want);
    EXPECT_EQ(BundleCertificatesDecoded() - before, test.decoded);
    std::filesystem::remove(path);
  }
  std::filesystem::remove(empty_dir);
}

// The DER of `cert` with its first basicConstraints extension's value
// written as a UTF8String instead of an OCTET STRING: the outline up to
// the subject is sound, but OpenSSL cannot decode the certificate.
std::string UndecodableDer(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return "";
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  // extnID 2.5.29.19, critical TRUE, then the extnValue's OCTET STRING tag.
  const std::string extension("\x06\x03\x55\x1d\x13\x01\x01\xff\x04", 9);
  const size_t at = bytes.find(extension);
  if (at == std::string::npos) return "";
  bytes[at + extension.size() - 1] = '\x0c';
  return bytes;
}

std::string PemOfDer(const std::string& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  std::string text;
  if (bio && PEM_write_bio(bio.get(), "CERTIFICATE", "",
                           reinterpret_cast<const unsigned char*>(der.data()),
                           static_cast<long>(der.size())) > 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    text.assign(data, static_cast<size_t>(size));
  }
  return text;
}

// What still differs from OpenSSL's loading of the whole file: a block
// whose PEM and outline we read but whose certificate OpenSSL cannot
// decode makes OpenSSL refuse the whole file; the index only skips it,
// when a chain ever asks for its subject.
TEST_F(BundleTrustTest, AnUndecodableCertificateIsSkippedNotRefusedWithTheFile) {
  const Certificates& c = *all_;
  const std::string undecodable_twin = UndecodableDer(c.twin.get());
  const std::string undecodable_filler = UndecodableDer(c.fillers[0].get());
  ASSERT_FALSE(undecodable_twin.empty());
  ASSERT_FALSE(undecodable_filler.empty());
  {
    const auto* in = reinterpret_cast<const unsigned char*>(undecodable_twin.data());
    Cert decoded(d2i_X509(nullptr, &in, static_cast<long>(undecodable_twin.size())));
    ASSERT_FALSE(decoded) << "OpenSSL decodes the damaged certificate";
  }
  struct Case {
    const char* name;
    std::string bundle;
    size_t decoded;
  };
  const std::string root = Pem(c.root.get());
  const std::vector<Case> cases = {
      {"of another subject than the issuer's",
       c.Fillers(1, 5) + PemOfDer(undecodable_filler) + root, 1},
      {"of the issuer's subject, before it", PemOfDer(undecodable_twin) + root, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = WriteBundle(test.bundle);
    std::unique_ptr<SSL_CTX, CtxFree> indexed(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL_CTX, CtxFree> whole(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(indexed && whole);
    EXPECT_EQ(SSL_CTX_load_verify_locations(whole.get(), path.c_str(), nullptr), 0);
    ERR_clear_error();
    const size_t before = BundleCertificatesDecoded();
    const Error err = TrustBundleFile(indexed.get(), path);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(Verify(indexed.get(), c.leaf.get()), X509_V_OK);
    EXPECT_EQ(BundleCertificatesDecoded() - before, test.decoded);
    std::filesystem::remove(path);
  }
}

// With both a bundle file and a hashed directory, OpenSSL's own set-up
// puts the file's certificates in the store first and asks the directory
// only for a subject the file lacks: a bundle CA wins over a directory CA
// of the same subject and another key. Each outcome is the
// one the same file and directory loaded by OpenSSL give.
TEST_F(BundleTrustTest, BundleBeforeDirectoryOfTheSameSubject) {
  const Certificates& c = *all_;
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("quillrelay-both-" + std::to_string(::getpid()));
  // A hashed directory holding `cert` alone, under its subject's hash.
  auto hashed_dir = [&base](const char* leaf_name, X509* cert) {
    const std::filesystem::path dir = base / leaf_name;
    std::filesystem::create_directories(dir);
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(cert));
    std::ofstream(dir / hash, std::ios::binary) << Pem(cert);
    return dir.string();
  };
  const std::string root_dir = hashed_dir("root", c.root.get());
  const std::string twin_dir = hashed_dir("twin", c.twin.get());
  struct Case {
    const char* name;
    std::string bundle;
    std::string dir;
    X509* leaf;
    int want;
  };
  const std::vector<Case> cases = {
      {"issuer in the bundle, another key of its name in the directory",
       c.Fillers(0, 5) + Pem(c.root.get()), twin_dir, c.leaf.get(), X509_V_OK},
      {"the same, the leaf naming no key", Pem(c.root.get()), twin_dir, c.leaf_without_ids.get(),
       X509_V_OK},
      // The directory is not asked for a subject the bundle holds.
      {"another key in the bundle, the issuer in the directory", Pem(c.twin.get()), root_dir,
       c.leaf.get(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"the same, the leaf naming no key", Pem(c.twin.get()), root_dir, c.leaf_without_ids.get(),
       X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {"subject absent from the bundle, issuer in the directory", c.Fillers(0, 5), root_dir,
       c.leaf.get(), X509_V_OK},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = WriteBundle(test.bundle);
    std::unique_ptr<SSL_CTX, CtxFree> indexed(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL_CTX, CtxFree> whole(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(indexed && whole);
    ASSERT_EQ(SSL_CTX_load_verify_locations(whole.get(), path.c_str(), test.dir.c_str()), 1);
    TrustSource failed = TrustSource::kBundle;
    ASSERT_TRUE(TrustBundleThenDirectory(indexed.get(), path, test.dir, &failed).ok());
    EXPECT_EQ(Verify(whole.get(), test.leaf), test.want);
    EXPECT_EQ(Verify(indexed.get(), test.leaf), test.want);
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(base);
}

// A hashed directory is read as OpenSSL reads it, except that a file in it
// that is not a regular file is never opened for reading: it counts as
// missing. Several directories may be joined by ':'.
TEST_F(BundleTrustTest, DirectoryFilesThatAreNotRegularAreNeverRead) {
  const Certificates& c = *all_;
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("quillrelay-dir-pipes-" + std::to_string(::getpid()));
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(c.root.get()));
  std::vector<int> writers;
  // A directory of `entries` under the root's subject hash, in order:
  // 'r' the root, 't' its twin (another key), 'p' a pipe nobody writes
  // to, 'i' a pipe whose writer stays idle.
  auto make_dir = [&](const std::string& leaf_name, const std::string& entries) {
    const std::filesystem::path dir = base / leaf_name;
    std::filesystem::create_directories(dir);
    for (size_t n = 0; n < entries.size(); ++n) {
      const std::string path = (dir / (std::string(hash) + "." + std::to_string(n))).string();
      if (entries[n] == 'r' || entries[n] == 't') {
        X509* cert = entries[n] == 'r' ? c.root.get() : c.twin.get();
        std::ofstream(path, std::ios::binary) << Pem(cert);
      } else {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        if (entries[n] == 'i') writers.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      }
    }
    return dir.string();
  };
  struct Case {
    const char* name;
    std::string dir;
    int want;
  };
  const std::vector<Case> cases = {
      {"the issuer", make_dir("root", "r"), X509_V_OK},
      {"another key, then the issuer", make_dir("twin-root", "tr"), X509_V_OK},
      {"a pipe without writer in the issuer's place", make_dir("pipe", "p"),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"a pipe with an idle writer in the issuer's place", make_dir("idle", "i"),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"the issuer, then a pipe", make_dir("root-pipe", "rp"), X509_V_OK},
      {"a pipe, then the issuer: never reached", make_dir("pipe-root", "pr"),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"a pipe, then the issuer in the next directory",
       make_dir("first", "i") + ":" + make_dir("second", "r"), X509_V_OK},
      {"a missing directory, then the issuer",
       (base / "missing").string() + "::" + make_dir("third", "r"), X509_V_OK},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // On a thread of its own, so that a read that never ends fails the
    // case instead of holding the test.
    auto promise = std::make_shared<std::promise<int>>();
    std::future<int> outcome = promise->get_future();
    X509* leaf = c.leaf.get();
    std::thread([promise, dir = test.dir, leaf] {
      std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
      promise->set_value(ctx && TrustDirectory(ctx.get(), dir).ok() ? Verify(ctx.get(), leaf) : -2);
    }).detach();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a pipe was read";
    EXPECT_EQ(outcome.get(), test.want);
  }
  for (int writer : writers) ::close(writer);
  std::filesystem::remove_all(base);
}

// Anything but a regular file is refused at once and never read, by us or
// by OpenSSL: a pipe with an idle writer or a terminal would never end.
TEST_F(BundleTrustTest, NonRegularFilesAreRefusedUnread) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quillrelay-not-regular-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string idle_pipe = (dir / "idle.pem").string();
  const std::string lone_pipe = (dir / "lone.pem").string();
  ASSERT_EQ(::mkfifo(idle_pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(lone_pipe.c_str(), 0600), 0);
  const int writer = ::open(idle_pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"named pipe with an idle writer", idle_pipe},
      {"named pipe without a writer", lone_pipe},
      {"directory", dir.string()},
      {"character device", "/dev/null"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // On a thread of its own, so that a read that never ends fails the
    // case instead of holding the test.
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = promise->get_future();
    std::thread([promise, path = test.path] {
      std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
      Error err = ctx ? TrustBundleFile(ctx.get(), path) : Error::Fail("no context");
      promise->set_value(err.ok() ? "trusted" : err.text());
    }).detach();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the file was read";
    EXPECT_EQ(outcome.get(), "not a regular file");
  }
  ::close(writer);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillrelay::tls
