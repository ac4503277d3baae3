#include "tls/tls.h"

#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "os/thread.h"
#include "tls/openssl_server_name.h"
#include "tls/openssl_symbols.h"
#include "tls/openssl_trust.h"
#include "tls/trust.h"

namespace quillrelay::tls {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { Ossl().SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { Ossl().SSL_free(ssl); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The library, and a context with the protocol floor and the trust setup:
// all that a handshake needs before it knows its server.
Error MakeContext(SslCtx* out) {
  const OpenSsl* api = nullptr;
  if (Error err = LoadOpenSsl(&api); err.failed()) return Wrap("tls", err);
  const OpenSsl& o = *api;
  o.ERR_clear_error();
  SslCtx ctx(o.SSL_CTX_new(o.TLS_client_method()));
  if (!ctx) return Error::Fail("tls: " + OpenSslReason("cannot create context"));
  o.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  o.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The record buffers (about 17 KiB each way) are held only while a record
  // is under way: an SMTP client is either writing the message or waiting
  // for a short reply, and a run's peak memory falls during the message.
  o.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE, SSL_MODE_RELEASE_BUFFERS, nullptr);

  TrustSettings trust = LoadTrustSettings();
  if (trust.ca_file.empty()) {
    // With SSL_CERT_DIR alone, that directory is the whole store.
    if (!trust.ca_dir.empty()) {
      if (Error err = TrustDirectory(ctx.get(), trust.ca_dir); err.failed()) {
        return Error::Fail("tls: loading trusted certificates from " + trust.ca_dir + ": " +
                           err.text());
      }
    } else if (Error err = UseSystemTrust(ctx.get()); err.failed()) {
      return err;
    }
  } else {
    // The file the user named, looked up in as verification asks, then
    // the directory if one is named too: as OpenSSL would load them. Both
    // failures name the file, as they always have.
    TrustSource failed = TrustSource::kBundle;
    if (Error err = TrustBundleThenDirectory(ctx.get(), trust.ca_file, trust.ca_dir, &failed);
        err.failed()) {
      return Error::Fail("tls: loading trusted certificates from " + trust.ca_file + ": " +
                         err.text());
    }
  }
  // The server's name is decided by the rule both builds share, at the
  // point of the chain's checks where OpenSSL's own would come.
  CheckServerNameInVerification(ctx.get());
  *out = std::move(ctx);
  return Error();
}

// Tests only: run by the groundwork's thread once its work is done.
std::mutex g_hook_mutex;
std::function<void()> g_preparation_hook;

// What the groundwork leaves. Its thread holds it too: left behind at a
// deadline, it finishes with what is its own.
struct Groundwork {
  SslCtx ctx;
  Error error;
};

class OpenSslPreparation : public TlsPreparation {
 public:
  OpenSslPreparation() : work_(std::make_shared<Groundwork>()) {
    std::function<void()> hook;
    {
      const std::lock_guard<std::mutex> lock(g_hook_mutex);
      hook = g_preparation_hook;
    }
    if (worker_
            .Start([work = work_, hook] {
              work->error = MakeContext(&work->ctx);
              if (hook) hook();
            })
            .failed()) {
      // No thread to be had: the work is done now instead.
      work_->error = MakeContext(&work_->ctx);
    }
  }
  OpenSslPreparation(const OpenSslPreparation&) = delete;
  OpenSslPreparation& operator=(const OpenSslPreparation&) = delete;

  // The context, once, as soon as it is ready and at the latest by
  // `deadline`: loading trust reads files (SSL_CERT_FILE, the system
  // bundle) that may stall, and no file may hold the connection past its
  // stage. Later calls fail.
  Error Take(net::Deadline deadline, SslCtx* out) {
    if (taken_) return Error::Fail("tls: context already used");
    taken_ = true;
    if (!worker_.WaitUntil(deadline)) return Error::Fail("tls: preparing the context: i/o timeout");
    if (work_->error.failed()) return work_->error;
    *out = std::move(work_->ctx);
    return Error();
  }

 private:
  std::shared_ptr<Groundwork> work_;
  bool taken_ = false;
  // Last: destroyed first, it waits for work that is done and leaves
  // behind work that is not (a run that ends before its handshake).
  os::DeadlineWorker worker_;
};

class TlsConn : public net::Conn {
 public:
  explicit TlsConn(std::unique_ptr<net::Conn> plain) : plain_(std::move(plain)) {}
  ~TlsConn() override { Close(); }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Error Handshake(const std::string& server_name, OpenSslPreparation* prepared);

  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (!ssl_ || closed_) return Error::Fail("tls: use of closed connection");
    if (size > INT_MAX) size = INT_MAX;
    ResetIo();
    size_t n = 0;
    int rc = Ossl().SSL_read_ex(ssl_.get(), buffer, size, &n);
    if (rc == 1) {
      *got = n;
      return Error();
    }
    int reason = Ossl().SSL_get_error(ssl_.get(), rc);
    // A peer that hangs up without close_notify is an end of stream to us:
    // the reply reader reports the missing reply.
    if (reason == SSL_ERROR_ZERO_RETURN || eof_) {
      Ossl().ERR_clear_error();
      return Error();
    }
    NoteFatal(reason);
    return IoFailure("read");
  }

  Error Write(std::string_view data) override {
    if (!ssl_ || closed_) return Error::Fail("tls: use of closed connection");
    // OpenSSL takes a write after a failed one for a retry of the same
    // bytes ("bad write retry", "bad length"), and a record may have gone
    // out in part: the stream cannot go on. Every later write fails as the
    // first did, as a socket's would.
    if (write_error_.failed()) return write_error_;
    while (!data.empty()) {
      ResetIo();
      size_t n = 0;
      int rc = Ossl().SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
      if (rc != 1) {
        NoteFatal(Ossl().SSL_get_error(ssl_.get(), rc));
        write_error_ = IoFailure("write");
        return write_error_;
      }
      data.remove_prefix(n);
    }
    return Error();
  }

  Error SetDeadline(net::Deadline deadline) override {
    if (closed_) return Error::Fail("tls: use of closed connection");
    return plain_->SetDeadline(deadline);
  }
  net::Deadline deadline() const override { return plain_->deadline(); }

  // OpenSSL seals and sends a write a record (16 KiB) at a time, whatever
  // its size, so a writer's block larger than a couple of records buys
  // nothing and is held for the whole message: two records' worth keeps a
  // run's peak memory down while an attachment is sent.
  size_t PreferredWriteSize() const override { return 2 * 16 * 1024; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // OpenSSL allows no close_notify after a fatal error.
    if (ssl_ && handshake_done_ && !fatal_) {
      // Best effort close_notify, under whatever deadline is in force.
      ResetIo();
      (void)Ossl().SSL_shutdown(ssl_.get());
      Ossl().ERR_clear_error();
    }
    plain_->Close();
  }

 private:
  static int BioWrite(BIO* bio, const char* data, int size);
  static int BioRead(BIO* bio, char* buffer, int size);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static int BioCreate(BIO* bio);
  static const BIO_METHOD* Method();

  void ResetIo() {
    Ossl().ERR_clear_error();
    io_error_ = Error();
    eof_ = false;
  }

  // SSL_ERROR_SYSCALL and SSL_ERROR_SSL end what OpenSSL lets the
  // connection do (SSL_get_error(3)).
  void NoteFatal(int reason) {
    if (reason == SSL_ERROR_SYSCALL || reason == SSL_ERROR_SSL) fatal_ = true;
  }

  // The underlying stream's own error when it caused the failure (so a
  // time-out reads as one), else OpenSSL's reason.
  Error IoFailure(std::string_view op) {
    if (io_error_.failed()) {
      Ossl().ERR_clear_error();
      return io_error_;
    }
    if (eof_) {
      Ossl().ERR_clear_error();
      return Error::Fail("tls: " + std::string(op) + ": connection closed by peer");
    }
    return Error::Fail("tls: " + std::string(op) + ": " + OpenSslReason("internal error"));
  }

  std::unique_ptr<net::Conn> plain_;
  std::string server_name_;  // the verification's, for as long as ssl_ lives
  SslCtx ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  Error io_error_;
  Error write_error_;  // the first failed write's
  bool eof_ = false;
  bool handshake_done_ = false;
  bool closed_ = false;
  bool fatal_ = false;
};

// OpenSSL reaches the socket only through this BIO, so the stream's
// deadlines and error texts apply to the handshake and to every record.
int TlsConn::BioWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<TlsConn*>(Ossl().BIO_get_data(bio));
  Ossl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (size <= 0) return 0;
  Error err = self->plain_->Write(std::string_view(data, static_cast<size_t>(size)));
  if (err.failed()) {
    self->io_error_ = err;
    return -1;
  }
  return size;
}

int TlsConn::BioRead(BIO* bio, char* buffer, int size) {
  auto* self = static_cast<TlsConn*>(Ossl().BIO_get_data(bio));
  Ossl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (size <= 0) return 0;
  size_t got = 0;
  Error err = self->plain_->Read(buffer, static_cast<size_t>(size), &got);
  if (err.failed()) {
    self->io_error_ = err;
    return -1;
  }
  if (got == 0) self->eof_ = true;
  return static_cast<int>(got);
}

long TlsConn::BioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the stream; there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int TlsConn::BioCreate(BIO* bio) {
  Ossl().BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* TlsConn::Method() {
  static BIO_METHOD* method = [] {
    const OpenSsl& o = Ossl();
    BIO_METHOD* m =
        o.BIO_meth_new(o.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillrelay stream");
    if (m != nullptr) {
      o.BIO_meth_set_write(m, &TlsConn::BioWrite);
      o.BIO_meth_set_read(m, &TlsConn::BioRead);
      o.BIO_meth_set_ctrl(m, &TlsConn::BioCtrl);
      o.BIO_meth_set_create(m, &TlsConn::BioCreate);
    }
    return m;
  }();
  return method;
}

Error TlsConn::Handshake(const std::string& server_name, OpenSslPreparation* prepared) {
  if (Error err = prepared->Take(plain_->deadline(), &ctx_); err.failed()) return err;
  const OpenSsl& o = Ossl();
  o.ERR_clear_error();
  ssl_.reset(o.SSL_new(ctx_.get()));
  if (!ssl_) return Error::Fail("tls: " + OpenSslReason("cannot create session"));

  // The name outlives the handshake: a TLS 1.2 server may renegotiate,
  // and the certificate is verified again then.
  server_name_ = server_name;
  if (Error err = SetServerName(ssl_.get(), &server_name_); err.failed()) return err;

  const BIO_METHOD* method = Method();
  BIO* bio = method ? o.BIO_new(method) : nullptr;
  if (bio == nullptr) return Error::Fail("tls: " + OpenSslReason("cannot create stream"));
  o.BIO_set_data(bio, this);
  o.SSL_set_bio(ssl_.get(), bio, bio);  // the session owns it from here

  ResetIo();
  if (o.SSL_connect(ssl_.get()) == 1) {
    handshake_done_ = true;
    return Error();
  }
  long verify = o.SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    o.ERR_clear_error();
    std::string why = verify == X509_V_ERR_HOSTNAME_MISMATCH
                          ? "certificate is not valid for " + server_name
                          : o.X509_verify_cert_error_string(verify);
    return Error::Fail("tls: failed to verify certificate: " + why);
  }
  if (io_error_.failed()) {
    o.ERR_clear_error();
    return io_error_;
  }
  if (eof_) {
    o.ERR_clear_error();
    return Error::Fail("tls: handshake failed: connection closed by peer");
  }
  return Error::Fail("tls: handshake failed: " + OpenSslReason("protocol error"));
}

}  // namespace

std::unique_ptr<TlsPreparation> PrepareTls() { return std::make_unique<OpenSslPreparation>(); }

Error TlsClient(std::unique_ptr<net::Conn> plain, const std::string& server_name,
                TlsPreparation* prepared, std::unique_ptr<net::Conn>* out) {
  std::unique_ptr<TlsPreparation> own;
  if (prepared == nullptr) {
    own = PrepareTls();
    prepared = own.get();
  }
  auto conn = std::make_unique<TlsConn>(std::move(plain));
  if (Error err = conn->Handshake(server_name, static_cast<OpenSslPreparation*>(prepared));
      err.failed()) {
    return err;
  }
  *out = std::move(conn);
  return Error();
}

Error TlsClient(std::unique_ptr<net::Conn> plain, const std::string& server_name,
                std::unique_ptr<net::Conn>* out) {
  return TlsClient(std::move(plain), server_name, nullptr, out);
}

void SetPreparationHookForTesting(std::function<void()> hook) {
  const std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_preparation_hook = std::move(hook);
}

}  // namespace quillrelay::tls
