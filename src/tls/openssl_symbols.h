// OpenSSL's functions as this program calls them: looked up in libssl.so.3
// (and the libcrypto it depends on) when TLS is first needed, so that runs
// without TLS never load OpenSSL. The program is not linked against OpenSSL;
// its headers give the types only, and a direct call would fail to link.
#ifndef QUILLRELAY_TLS_OPENSSL_SYMBOLS_H_
#define QUILLRELAY_TLS_OPENSSL_SYMBOLS_H_

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

#include "base/error.h"

namespace quillrelay::tls {

// Functions only: OpenSSL's function-like macros (SSL_CTX_set_min_proto_version,
// BIO_clear_retry_flags, ...) are spelt out as the calls they stand for.
// A table laid out by hand, several rows a line; clang-format would pack it.
// clang-format off
#define QUILLRELAY_OPENSSL_FUNCTIONS(X)                                       \
  X(OPENSSL_init_crypto)                                                      \
  X(ERR_get_error) X(ERR_reason_error_string) X(ERR_clear_error)              \
  X(CRYPTO_get_ex_new_index)                                                  \
  X(BIO_new) X(BIO_get_data) X(BIO_set_data) X(BIO_set_init)                  \
  X(BIO_clear_flags) X(BIO_get_new_index) X(BIO_meth_new)                     \
  X(BIO_meth_set_write) X(BIO_meth_set_read) X(BIO_meth_set_ctrl)             \
  X(BIO_meth_set_create)                                                      \
  X(X509_free) X(i2d_X509) X(d2i_X509) X(X509_get_subject_name)              \
  X(i2d_X509_NAME) X(X509_NAME_cmp) X(X509_STORE_add_cert)                    \
  X(X509_verify_cert_error_string)                                            \
  X(X509_STORE_set_check_revocation) X(X509_STORE_CTX_new)                    \
  X(X509_STORE_CTX_free) X(X509_STORE_CTX_init) X(X509_STORE_CTX_get_ex_data) \
  X(X509_STORE_CTX_get0_cert) X(X509_STORE_CTX_set_error)                     \
  X(X509_STORE_CTX_set_error_depth) X(X509_STORE_CTX_set_current_cert)        \
  X(X509_STORE_CTX_get_verify_cb) X(X509_STORE_CTX_get_check_revocation)      \
  X(X509_get_default_cert_dir) X(X509_get_default_cert_file)                  \
  X(X509_STORE_add_lookup) X(X509_STORE_lock) X(X509_STORE_unlock)            \
  X(X509_STORE_get0_objects) X(X509_OBJECT_retrieve_by_subject)               \
  X(X509_OBJECT_get0_X509) X(X509_OBJECT_set1_X509)                           \
  X(X509_LOOKUP_meth_new)                                                     \
  X(X509_LOOKUP_meth_set_get_by_subject) X(X509_LOOKUP_meth_set_free)        \
  X(X509_LOOKUP_get_store)                                                    \
  X(X509_LOOKUP_get_method_data) X(X509_LOOKUP_set_method_data)               \
  X(X509_load_cert_crl_file) X(X509_NAME_hash_ex)                              \
  X(BIO_new_mem_buf) X(BIO_free) X(PEM_read_bio_X509_AUX) X(ERR_peek_last_error) \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl)         \
  X(SSL_CTX_set_verify) X(SSL_CTX_load_verify_locations)                      \
  X(SSL_CTX_get_cert_store) X(SSL_CTX_get_ex_data) X(SSL_CTX_set_ex_data)     \
  X(SSL_CTX_set_info_callback)                                                \
  X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_set_bio)                           \
  X(SSL_connect) X(SSL_get_verify_result) X(SSL_read_ex) X(SSL_write_ex)      \
  X(SSL_get1_peer_certificate)                                                \
  X(SSL_get_error) X(SSL_shutdown) X(SSL_get_SSL_CTX) X(SSL_get_ex_data)      \
  X(SSL_set_ex_data) X(SSL_get_ex_data_X509_STORE_CTX_idx)
// clang-format on

struct OpenSsl {
#define QUILLRELAY_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLRELAY_OPENSSL_FUNCTIONS(QUILLRELAY_OPENSSL_MEMBER)
#undef QUILLRELAY_OPENSSL_MEMBER
};

// Loads libssl.so.3, looks up every function above and starts OpenSSL
// without its exit-time clean-up, once per process (later calls give the
// first outcome; safe from any thread). On success *out points to the
// table for the rest of the process. Failure: the loader's text, naming
// the library or the missing function. Anything else that starts OpenSSL
// in this process (libcurl) should come after this, or the clean-up is
// registered after all.
Error LoadOpenSsl(const OpenSsl** out);

// The table, for code that runs only once LoadOpenSsl has succeeded (every
// way into a connection or a TLS callback checks that first).
const OpenSsl& Ossl();

// The reason of the oldest queued OpenSSL error, or `fallback`; the queue is
// emptied.
std::string OpenSslReason(const char* fallback);

// The DER encoding of `object` by one of OpenSSL's i2d functions, taken from
// the table (Ossl().i2d_X509, Ossl().i2d_X509_NAME); false, *der left
// unspecified, when OpenSSL cannot encode it.
template <typename T>
bool EncodeDer(int (*i2d)(const T*, unsigned char**), const T* object, std::string* der) {
  const int size = i2d(object, nullptr);
  if (size <= 0) return false;
  der->assign(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der->data());
  return i2d(object, &out) == size;
}

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_OPENSSL_SYMBOLS_H_
