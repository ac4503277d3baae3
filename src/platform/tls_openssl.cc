/*
 * Wraps an already connected plain stream in a TLS client session, with OpenSSL reaching the
 * stream only through a custom BIO whose read and write callbacks call the wrapped Conn. TlsClient
 * builds a TlsConn and runs Handshake, which creates the context, loads trust anchors, sets host
 * or IP verification and SNI, attaches the BIO and connects. A connection is handed out only after
 * its handshake succeeds. Read and Write then go through SSL_read_ex and SSL_write_ex, and the BIO
 * callbacks record the stream's own error in io_error_ and its end in eof_. ResetIo clears both
 * before each OpenSSL call, so a failure can be traced to the stream rather than to OpenSSL's
 * error queue.
 */
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <utility>

#include "platform/trust.h"

namespace quillrelay::platform {
namespace {

// Deleters that let unique_ptr release each OpenSSL object with its own free function.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct OctetStringFree {
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};

// The reason of the oldest queued OpenSSL error, or `fallback`.
std::string OpenSslReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  // Emptying the whole queue keeps leftover entries from being reported by a later call.
  ERR_clear_error();
  return reason ? reason : fallback;
}

// Members are destroyed in reverse order, so the session and its BIO go before the context and
// before plain_, which the BIO callbacks write to.
class TlsConn : public Conn {
 public:
  explicit TlsConn(std::unique_ptr<Conn> plain) : plain_(std::move(plain)) {}
  // Closing here sends close_notify while plain_ still exists.
  ~TlsConn() override { Close(); }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Error Handshake(const std::string& server_name);

  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (!ssl_ || closed_) return Error::Fail("tls: use of closed connection");
    // Caps one read at INT_MAX bytes; the caller sees a short read through *got.
    if (size > INT_MAX) size = INT_MAX;
    // Clears eof_ and io_error_ so that they describe only this call.
    ResetIo();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_.get(), buffer, size, &n);
    if (rc == 1) {
      *got = n;
      return Error();
    }
    int reason = SSL_get_error(ssl_.get(), rc);
    // A peer that hangs up without close_notify is an end of stream to us:
    // the reply reader reports the missing reply.
    if (reason == SSL_ERROR_ZERO_RETURN || eof_) {
      // A clean end returns success with *got left at 0, the stream's sign of end of data.
      ERR_clear_error();
      return Error();
    }
    return IoFailure("read");
  }

  Error Write(std::string_view data) override {
    if (!ssl_ || closed_) return Error::Fail("tls: use of closed connection");
    // Loops until every byte is taken, dropping what each call reports as written.
    while (!data.empty()) {
      ResetIo();
      size_t n = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) != 1) {
        return IoFailure("write");
      }
      data.remove_prefix(n);
    }
    return Error();
  }

  Error SetDeadline(Deadline deadline) override {
    if (closed_) return Error::Fail("tls: use of closed connection");
    // Deadlines live on the plain stream that the BIO callbacks use, so one deadline bounds all
    // TLS traffic that a Read or Write needs.
    return plain_->SetDeadline(deadline);
  }

  void Close() override {
    // Close runs again from the destructor after an explicit Close; this makes the second run do
    // nothing.
    if (closed_) return;
    closed_ = true;
    // close_notify is sent only after a completed handshake.
    if (ssl_ && handshake_done_) {
      // Best effort close_notify, under whatever deadline is in force.
      ResetIo();
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    // The plain stream is closed even when no session exists, as after a failed handshake.
    plain_->Close();
  }

 private:
  // Static, because the BIO method table holds plain function pointers; each callback finds its
  // TlsConn through BIO_get_data.
  static int BioWrite(BIO* bio, const char* data, int size);
  static int BioRead(BIO* bio, char* buffer, int size);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static int BioCreate(BIO* bio);
  static const BIO_METHOD* Method();

  // Must run before every OpenSSL call that can reach the BIO, so that flags left by an earlier
  // call are not read as this call's cause.
  void ResetIo() {
    ERR_clear_error();
    io_error_ = Error();
    eof_ = false;
  }

  // The underlying stream's own error when it caused the failure (so a
  // time-out reads as one), else OpenSSL's reason.
  Error IoFailure(std::string_view op) {
    if (io_error_.failed()) {
      ERR_clear_error();
      return io_error_;
    }
    // The stream returned zero bytes during this call: the peer hung up.
    if (eof_) {
      ERR_clear_error();
      return Error::Fail("tls: " + std::string(op) + ": connection closed by peer");
    }
    return Error::Fail("tls: " + std::string(op) + ": " + OpenSslReason("internal error"));
  }

  std::unique_ptr<Conn> plain_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // The plain stream's error from the last failing BIO callback.
  Error io_error_;
  // Set when BioRead got zero bytes from the stream without an error.
  bool eof_ = false;
  // Gates the close_notify in Close.
  bool handshake_done_ = false;
  // Once set, Read, Write and SetDeadline fail with the closed-connection text.
  bool closed_ = false;
};

// OpenSSL reaches the socket only through this BIO, so the stream's
// deadlines and error texts apply to the handshake and to every record.
int TlsConn::BioWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  // With the retry flags cleared, OpenSSL treats a -1 as a failure rather than as a request to try
  // again.
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  Error err = self->plain_->Write(std::string_view(data, static_cast<size_t>(size)));
  if (err.failed()) {
    self->io_error_ = err;
    return -1;
  }
  // The whole buffer counts as written because plain_->Write returned no error.
  return size;
}

int TlsConn::BioRead(BIO* bio, char* buffer, int size) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  size_t got = 0;
  Error err = self->plain_->Read(buffer, static_cast<size_t>(size), &got);
  if (err.failed()) {
    self->io_error_ = err;
    return -1;
  }
  // Returning 0 lets OpenSSL see end of stream; eof_ tells Read and IoFailure that the peer caused
  // it.
  if (got == 0) self->eof_ = true;
  return static_cast<int>(got);
}

long TlsConn::BioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the stream; there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Marks the BIO ready at creation; Handshake attaches the data pointer afterwards.
int TlsConn::BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* TlsConn::Method() {
  // Built once per process through the static local's initialisation; if BIO_meth_new fails, the
  // null stays and every Handshake fails at BIO creation.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                 "quillrelay stream");
    if (m != nullptr) {
      BIO_meth_set_write(m, &TlsConn::BioWrite);
      BIO_meth_set_read(m, &TlsConn::BioRead);
      BIO_meth_set_ctrl(m, &TlsConn::BioCtrl);
      BIO_meth_set_create(m, &TlsConn::BioCreate);
    }
    return m;
  }();
  return method;
}

Error TlsConn::Handshake(const std::string& server_name) {
  // Starts with an empty queue so that OpenSslReason reports this handshake's errors.
  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return Error::Fail("tls: " + OpenSslReason("cannot create context"));
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  // Peer verification with no callback makes SSL_connect fail when the chain or name check fails.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);

  TrustSettings trust = LoadTrustSettings();
  if (trust.use_system_default()) {
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
      return Error::Fail("tls: loading the system trust store: " + OpenSslReason("failed"));
    }
  } else {
    // An empty path is passed as null so that OpenSSL ignores it; the error below names the file
    // when one is set, else the directory.
    const char* file = trust.ca_file.empty() ? nullptr : trust.ca_file.c_str();
    const char* dir = trust.ca_dir.empty() ? nullptr : trust.ca_dir.c_str();
    if (SSL_CTX_load_verify_locations(ctx_.get(), file, dir) != 1) {
      return Error::Fail("tls: loading trusted certificates from " +
                         (file ? trust.ca_file : trust.ca_dir) + ": " +
                         OpenSslReason("failed"));
    }
  }

  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return Error::Fail("tls: " + OpenSslReason("cannot create session"));

  // An IP literal is checked against the certificate's IP addresses and,
  // per RFC 6066 section 3, is not sent as SNI.
  std::string name = server_name;
  // A bracketed literal is unwrapped: "[::1]" has size 5 and substr(1, 3) gives "::1". The size
  // check requires at least one character between the brackets.
  if (name.size() >= 3 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // A non-null result means the unwrapped name parses as an IPv4 or IPv6 address.
  std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> ip(a2i_IPADDRESS(name.c_str()));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return Error::Fail("tls: " + OpenSslReason("invalid server address"));
    }
  } else {
    // For a name that is not an address, the original text, brackets included, becomes both the
    // verified host name and the SNI value.
    name = server_name;
    // A wildcard must cover a whole label: *.example.com can match, but w*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1) {
      return Error::Fail("tls: " + OpenSslReason("invalid server name"));
    }
  }

  const BIO_METHOD* method = Method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio == nullptr) return Error::Fail("tls: " + OpenSslReason("cannot create stream"));
  // The callbacks reach this object through the data pointer.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);  // the session owns it from here

  // Clears stream flags so that the failure branches below see only what SSL_connect caused.
  ResetIo();
  if (SSL_connect(ssl_.get()) == 1) {
    handshake_done_ = true;
    return Error();
  }
  // Checked first, so a rejected certificate is reported by its verification reason rather than as
  // a generic handshake failure.
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    ERR_clear_error();
    // A name mismatch quotes server_name as the caller gave it, brackets included.
    std::string why = (verify == X509_V_ERR_HOSTNAME_MISMATCH ||
                       verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
                          ? "certificate is not valid for " + server_name
                          : X509_verify_cert_error_string(verify);
    return Error::Fail("tls: failed to verify certificate: " + why);
  }
  // A stream failure keeps its own text rather than OpenSSL's.
  if (io_error_.failed()) {
    ERR_clear_error();
    return io_error_;
  }
  if (eof_) {
    ERR_clear_error();
    return Error::Fail("tls: handshake failed: connection closed by peer");
  }
  return Error::Fail("tls: handshake failed: " + OpenSslReason("protocol error"));
}

}  // namespace

// When the handshake fails, conn is destroyed on return and its destructor closes the plain
// stream; *out is set only on success.
Error TlsClient(std::unique_ptr<Conn> plain, const std::string& server_name,
                std::unique_ptr<Conn>* out) {
  auto conn = std::make_unique<TlsConn>(std::move(plain));
  if (Error err = conn->Handshake(server_name); err.failed()) return err;
  *out = std::move(conn);
  return Error();
}

}  // namespace quillrelay::platform
