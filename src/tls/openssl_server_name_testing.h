// For tests and the fuzz target, which link OpenSSL themselves: server
// certificates made by OpenSSL from chosen names, and the Linux client's
// verification of one, run as its handshake runs it (openssl_server_name.h
// on a context and a session of its own) without a server.
#ifndef QUILLRELAY_TLS_OPENSSL_SERVER_NAME_TESTING_H_
#define QUILLRELAY_TLS_OPENSSL_SERVER_NAME_TESTING_H_

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "tls/openssl_server_name.h"
#include "tls/openssl_symbols.h"

namespace quillrelay::tls::server_name_testing {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The names a leaf carries, each as exactly these bytes.
struct LeafNames {
  std::vector<std::string> dns;  // subjectAltName dNSName entries
  std::vector<std::string> ip;   // subjectAltName iPAddress entries
  // Subject CN values with their ASN.1 string type (V_ASN1_UTF8STRING, ...).
  std::vector<std::pair<std::string, int>> cn;
  bool empty_alt_names = false;  // a subjectAltName with no entry when dns and ip are empty
  long valid_for = 3600;         // seconds from now; negative: expired
};

// The certificate as it goes out in a handshake.
inline std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  std::string der = size > 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  OPENSSL_free(out);
  return der;
}

// A CA with one key, and leaves it signs for one other key, one at a time.
class Issuer {
 public:
  // The CA's subject is this common name: two issuers with one name would
  // stand for each other when a chain is built.
  explicit Issuer(const char* ca_name = "quillrelay names CA")
      : key_(EVP_EC_gen("P-256")), leaf_key_(EVP_EC_gen("P-256")) {
    if (!key_ || !leaf_key_) return;
    X509_NAME* name = X509_NAME_new();
    if (name == nullptr) return;
    const auto* text = reinterpret_cast<const unsigned char*>(ca_name);
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC, text, -1, -1, 0) == 1) {
      root_ = Make(name, key_.get(), 86400);
      if (root_ && (!Extend(root_.get(), NID_basic_constraints, "critical,CA:TRUE") ||
                    X509_sign(root_.get(), key_.get(), EVP_sha256()) == 0)) {
        root_.reset();
      }
    }
    X509_NAME_free(name);
  }

  bool ok() const { return root_ != nullptr; }
  X509* root() const { return root_.get(); }

  // The leaf for `names`, signed, as DER; empty if OpenSSL will not write
  // it. One leaf is rewritten each time: setting a public key makes OpenSSL
  // 3 decode it again, which would be most of the cost.
  std::string Issue(const LeafNames& names) {
    if (!leaf_) {
      X509_NAME* empty = X509_NAME_new();
      if (empty == nullptr) return std::string();
      leaf_ = Make(empty, leaf_key_.get(), names.valid_for);
      X509_NAME_free(empty);
      if (!leaf_ || X509_set_issuer_name(leaf_.get(), X509_get_subject_name(root_.get())) != 1) {
        leaf_.reset();
        return std::string();
      }
    }
    X509* cert = leaf_.get();
    for (int at; (at = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1)) >= 0;) {
      X509_EXTENSION_free(X509_delete_ext(cert, at));
    }
    X509_NAME* subject = X509_NAME_new();
    if (subject == nullptr) return std::string();
    const auto* org = reinterpret_cast<const unsigned char*>("quillrelay tests");
    bool ok = X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_ASC, org, -1, -1,
                                         0) == 1;
    for (const auto& [value, type] : names.cn) {
      ok = ok && X509_NAME_add_entry_by_NID(subject, NID_commonName, type,
                                            reinterpret_cast<const unsigned char*>(value.data()),
                                            static_cast<int>(value.size()), -1, 0) == 1;
    }
    ok = ok && X509_set_subject_name(cert, subject) == 1 &&
         X509_gmtime_adj(X509_getm_notAfter(cert), names.valid_for) != nullptr;
    X509_NAME_free(subject);
    if (ok && (!names.dns.empty() || !names.ip.empty() || names.empty_alt_names)) {
      GENERAL_NAMES* alt = sk_GENERAL_NAME_new_null();
      ok = alt != nullptr;
      for (const std::string& dns : names.dns) ok = ok && Push(alt, GEN_DNS, dns);
      for (const std::string& ip : names.ip) ok = ok && Push(alt, GEN_IPADD, ip);
      ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, alt, 0, X509V3_ADD_DEFAULT) == 1;
      GENERAL_NAMES_free(alt);
    }
    if (!ok || X509_sign(cert, key_.get(), EVP_sha256()) == 0) return std::string();
    return Der(cert);
  }

 private:
  static Cert Make(X509_NAME* subject, EVP_PKEY* key, long valid_for) {
    static long serial = 1;
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -7200) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_for) == nullptr ||
        X509_set_subject_name(cert.get(), subject) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
      return nullptr;
    }
    return cert;
  }

  static bool Extend(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
  }

  static bool Push(GENERAL_NAMES* alt, int type, const std::string& bytes) {
    ASN1_STRING* value =
        ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (value == nullptr || name == nullptr ||
        ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(alt, name) == 0) {
      GENERAL_NAME_free(name);
      return false;
    }
    return true;
  }

  Key key_;
  Key leaf_key_;
  Cert root_;
  Cert leaf_;  // rewritten by each Issue
};

// The Linux client's verification of leaves for server names, with `root`
// trusted: a context set up by the client's own call, and a session on it
// named anew by the client's own call for each verification. Both are made
// once: making them is most of what a verification would cost. OpenSSL
// must be loaded (LoadOpenSsl).
class ClientVerifier {
 public:
  explicit ClientVerifier(X509* root) : ctx_(SSL_CTX_new(TLS_client_method())) {
    if (ctx_ && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), root) == 1) {
      CheckServerNameInVerification(ctx_.get());
      ssl_.reset(SSL_new(ctx_.get()));
      verification_.reset(X509_STORE_CTX_new());
      ok_ = ssl_ && verification_;
    }
  }

  bool ok() const { return ok_; }

  // What the verification makes of the leaf `der` (as the server sends it)
  // for `server_name`: X509_V_OK, or its error; -1 when the client refuses
  // the name before any handshake (SetServerName fails). The chain is
  // verified as OpenSSL's handshake verifies it (ssl_verify_cert_chain):
  // the session in the verification's ex_data, the "ssl_server" purpose,
  // the session's parameters.
  int Verify(const std::string& der, const std::string& server_name) {
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    Cert leaf(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    if (!ok_ || !leaf) return X509_V_ERR_UNSPECIFIED;
    if (SetServerName(ssl_.get(), &server_name).failed()) return -1;
    X509_STORE_CTX* verification = verification_.get();
    int result = X509_V_ERR_UNSPECIFIED;
    if (X509_STORE_CTX_init(verification, SSL_CTX_get_cert_store(ctx_.get()), leaf.get(),
                            nullptr) == 1 &&
        X509_STORE_CTX_set_ex_data(verification, SSL_get_ex_data_X509_STORE_CTX_idx(),
                                   ssl_.get()) == 1 &&
        X509_STORE_CTX_set_default(verification, "ssl_server") == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(verification),
                               SSL_get0_param(ssl_.get())) == 1) {
      result =
          X509_verify_cert(verification) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(verification);
    }
    X509_STORE_CTX_cleanup(verification);
    return result;
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  };
  struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
  };
  struct StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;  // after ctx_: freed first
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> verification_;
  bool ok_ = false;
};

}  // namespace quillrelay::tls::server_name_testing

#endif  // QUILLRELAY_TLS_OPENSSL_SERVER_NAME_TESTING_H_
