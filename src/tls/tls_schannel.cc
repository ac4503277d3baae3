// The TLS client on Windows: Schannel through SSPI, over our own
// connection, so that every byte of the handshake and of every record goes
// through the Conn and its deadlines. Schannel only runs the protocol: it
// is told not to judge the server's certificate (manual validation), and
// the chain and the name are checked here after the handshake, with the
// same outcomes and texts as the Linux build's OpenSSL client.

// The larger CERT_CHAIN_PARA, with the URL retrieval time-out; before any
// header that includes wincrypt.h.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
// SCH_CREDENTIALS and TLS_PARAMETERS, the credentials that allow TLS 1.3.
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32

#include "tls/tls.h"

#include "os/win32_windows.h"
// After windows.h, whose types they use, and in this order.
// clang-format off
#include <wincrypt.h>
#include <subauth.h>
#include <security.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "os/system_error.h"
#include "os/thread.h"
#include "os/utf16_windows.h"
#include "tls/cert_der.h"
#include "tls/cert_name.h"
#include "tls/tls_schannel.h"

namespace quillrelay::tls {
namespace {

static_assert(std::is_same_v<SECURITY_STATUS, long>, "TlsEngine passes statuses as long");

constexpr char kVerifyFailed[] = "tls: failed to verify certificate: ";
constexpr char kClosed[] = "tls: use of closed connection";

// Encrypted records are gathered into writes of about this size, or of the
// connection's preferred size where that is larger: a large attachment goes
// out in few system calls, and memory stays bounded.
constexpr size_t kWriteBatch = 64 * 1024;

std::string StatusText(long status) { return os::SystemErrorText(static_cast<int>(status)); }

// Frees what SSPI allocated for us (ISC_REQ_ALLOCATE_MEMORY).
struct ContextBufferFree {
  void operator()(void* p) const { ::FreeContextBuffer(p); }
};
using ContextBuffer = std::unique_ptr<void, ContextBufferFree>;

struct CertContextFree {
  void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
using CertContext = std::unique_ptr<const CERT_CONTEXT, CertContextFree>;

struct ChainContextFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using ChainContext = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainContextFree>;

// The names the certificate claims, for the shared matcher, read by our
// own DER reader from the certificate as sent: CryptDecodeObjectEx hands
// out NUL-terminated names (a DNS entry "localhost\0.evil.example" would
// reach us as "localhost" wherever a Windows version decodes it) and
// counts a common name's length differently on Windows and on Wine.
bool CollectNames(const CERT_CONTEXT* cert, CertificateNames* names) {
  return CertificateNamesFromDer(
      std::string_view(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded),
      names);
}

bool SameCertificate(const CERT_CONTEXT* cert, const std::string& der) {
  return cert->cbCertEncoded == der.size() &&
         std::memcmp(cert->pbCertEncoded, der.data(), der.size()) == 0;
}

// The chain of `cert` from the system's stores and the certificates the
// server sent (the certificate's store), for server authentication. No AIA
// downloads: the chain consists of what the server sent and what this
// machine trusts, as on Linux. The one download left is automatic root
// update, which a fresh Windows needs to fill its Root store; its URL
// retrieval time-out is what the connection's stage has left. No
// revocation flag: revocation is not checked (the Linux build checks none
// either), so no CRL or OCSP fetch waits either.
Error BuildChain(const CERT_CONTEXT& cert, ChainRetrieval retrieval, ChainTrust* out) {
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  para.dwUrlRetrievalTimeout = retrieval.timeout_ms;
  DWORD flags = CERT_CHAIN_DISABLE_AIA;
  if (retrieval.cache_only) flags |= CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, &cert, nullptr, cert.hCertStore, &para, flags, nullptr,
                                 &raw_chain) ||
      raw_chain == nullptr) {
    return Error::Fail(kVerifyFailed + os::SystemErrorText(static_cast<int>(::GetLastError())));
  }
  ChainContext chain(raw_chain);
  out->chain_status = chain->TrustStatus.dwErrorStatus;
  out->elements.clear();
  if (chain->cChain > 0) {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
      const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
      out->elements.push_back(
          {element->TrustStatus.dwErrorStatus,
           ::CompareFileTime(&now, &element->pCertContext->pCertInfo->NotBefore) < 0});
    }
  }
  return Error();
}

// Schannel behind TlsEngine.
class SchannelEngine : public TlsEngine {
 public:
  SchannelEngine() {
    SecInvalidateHandle(&cred_);
    SecInvalidateHandle(&ctx_);
  }
  ~SchannelEngine() override {
    if (has_ctx_) ::DeleteSecurityContext(&ctx_);
    if (has_cred_) ::FreeCredentialsHandle(&cred_);
  }
  SchannelEngine(const SchannelEngine&) = delete;
  SchannelEngine& operator=(const SchannelEngine&) = delete;

  // `sni` as ServerNameIndication gives it; empty (an IP literal, which
  // RFC 6066 section 3 keeps out of the server_name extension): none.
  Error Acquire(const std::string& sni);

  long Handshake(std::string_view input, size_t* consumed, std::string* output) override;
  Error Established() override;
  size_t MaxMessage() const override { return sizes_.cbMaximumMessage; }
  long Decrypt(char* data, size_t size, std::string* plain, size_t* consumed) override;
  long Encrypt(std::string_view plain, std::string* records) override;
  long Shutdown(std::string* output) override;
  Error VerifyPeer(const std::string& server_name, net::Deadline deadline) override;

 private:
  long Initialize(SecBufferDesc* input, std::string* output);

  CredHandle cred_;
  CtxtHandle ctx_;
  bool has_cred_ = false;
  bool has_ctx_ = false;
  std::wstring target_;
  SecPkgContext_StreamSizes sizes_{};
  std::string verified_;  // the DER of the certificate accepted so far
};

Error SchannelEngine::Acquire(const std::string& sni) {
  target_ = os::Utf8ToWide(sni);
  // Schannel must leave the certificate to us, and must not pick a client
  // certificate of the user's on its own. No revocation checking: the
  // Linux build checks none either.
  const DWORD flags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

  // SCH_CREDENTIALS (Windows 10 1809 and later) is the only way to TLS 1.3:
  // everything older than TLS 1.2 is turned off, the rest is the system's.
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &params;
  auto* package = const_cast<wchar_t*>(UNISP_NAME_W);
  SECURITY_STATUS status = ::AcquireCredentialsHandleW(
      nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr, nullptr, &cred_, nullptr);
  if (status != SEC_E_OK) {
    // Older Windows 10 releases refuse that layout; the classic one
    // offers TLS 1.2 alone.
    SCHANNEL_CRED classic{};
    classic.dwVersion = SCHANNEL_CRED_VERSION;
    classic.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    classic.dwFlags = flags;
    status = ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &classic,
                                         nullptr, nullptr, &cred_, nullptr);
  }
  if (status != SEC_E_OK) return Error::Fail("tls: acquiring credentials: " + StatusText(status));
  has_cred_ = true;
  return Error();
}

long SchannelEngine::Initialize(SecBufferDesc* input, std::string* output) {
  // ISC_REQ_USE_SUPPLIED_CREDS: a server that asks for a client
  // certificate gets none, as the credentials hold none; Schannel must
  // not go looking for one of the user's.
  const ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                         ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
  SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out};
  ULONG attributes = 0;
  SECURITY_STATUS status = ::InitializeSecurityContextW(
      &cred_, has_ctx_ ? &ctx_ : nullptr, target_.empty() ? nullptr : target_.data(), kRequest, 0,
      0, input, 0, &ctx_, &out_desc, &attributes, nullptr);
  ContextBuffer token(out[0].pvBuffer), alert(out[1].pvBuffer);
  // From the first call that does not fail on, the context is ours to
  // delete, whatever later calls return.
  if (status >= 0) has_ctx_ = true;
  // With ISC_REQ_EXTENDED_ERROR a failure may come with an alert record
  // for the server; it goes out like any other token.
  if (token && out[0].cbBuffer > 0) {
    output->append(static_cast<const char*>(token.get()), out[0].cbBuffer);
  }
  return status;
}

long SchannelEngine::Handshake(std::string_view input, size_t* consumed, std::string* output) {
  *consumed = 0;
  output->clear();
  if (!has_ctx_) return Initialize(nullptr, output);  // the ClientHello

  SecBuffer in[2] = {
      {static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, const_cast<char*>(input.data())},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  const long status = Initialize(&in_desc, output);
  *consumed =
      HandshakeInputUsed(status, input.size(), in[1].BufferType == SECBUFFER_EXTRA, in[1].cbBuffer);
  return status;
}

Error SchannelEngine::Established() {
  SECURITY_STATUS status = ::QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK) return Error::Fail("tls: handshake failed: " + StatusText(status));
  if (sizes_.cbMaximumMessage == 0 || sizes_.cBuffers < 4) {
    return Error::Fail("tls: handshake failed: no usable record sizes");
  }
  // The credentials leave out everything below TLS 1.2; this keeps the
  // promise of tls.h on a system that ignores that (Wine 8 takes
  // SCH_CREDENTIALS but offers TLS 1.0 and 1.1 all the same).
  SecPkgContext_ConnectionInfo info{};
  status = ::QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info);
  constexpr DWORD kTooOld = SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;
  if (status == SEC_E_OK && (info.dwProtocol & kTooOld) != 0) {
    return Error::Fail("tls: handshake failed: unsupported protocol");
  }
  return Error();
}

long SchannelEngine::Decrypt(char* data, size_t size, std::string* plain, size_t* consumed) {
  *consumed = 0;
  plain->clear();
  SecBuffer buffers[4] = {{static_cast<ULONG>(size), SECBUFFER_DATA, data},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = ::DecryptMessage(&ctx_, &desc, 0, nullptr);
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
    return status;
  }
  size_t extra = 0;
  for (const SecBuffer& b : buffers) {
    if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr && b.cbBuffer > 0) {
      plain->append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
    } else if (b.BufferType == SECBUFFER_EXTRA) {
      extra = b.cbBuffer;
    }
  }
  *consumed = size - std::min(extra, size);
  return status;
}

long SchannelEngine::Encrypt(std::string_view plain, std::string* records) {
  const size_t start = records->size();
  const size_t header = sizes_.cbHeader, trailer = sizes_.cbTrailer;
  records->resize(start + header + plain.size() + trailer);
  char* at = records->data() + start;
  std::memcpy(at + header, plain.data(), plain.size());
  SecBuffer buffers[4] = {
      {static_cast<ULONG>(header), SECBUFFER_STREAM_HEADER, at},
      {static_cast<ULONG>(plain.size()), SECBUFFER_DATA, at + header},
      {static_cast<ULONG>(trailer), SECBUFFER_STREAM_TRAILER, at + header + plain.size()},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = ::EncryptMessage(&ctx_, 0, &desc, 0);
  if (status != SEC_E_OK) {
    records->resize(start);
    return status;
  }
  // The trailer may come out shorter than the most it could be (no padding
  // in AEAD suites); the record is the three parts back to back.
  std::string record;
  for (int i = 0; i < 3; ++i) {
    record.append(static_cast<const char*>(buffers[i].pvBuffer), buffers[i].cbBuffer);
  }
  records->resize(start);
  records->append(record);
  return SEC_E_OK;
}

long SchannelEngine::Shutdown(std::string* output) {
  output->clear();
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
  const SECURITY_STATUS status = ::ApplyControlToken(&ctx_, &desc);
  if (status != SEC_E_OK) return status;
  // The next InitializeSecurityContext call produces the close_notify.
  const long result = Initialize(nullptr, output);
  return result == SEC_I_CONTINUE_NEEDED ? SEC_E_OK : result;
}

Error SchannelEngine::VerifyPeer(const std::string& server_name, net::Deadline deadline) {
  const CERT_CONTEXT* raw = nullptr;
  SECURITY_STATUS status = ::QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
  if (status != SEC_E_OK || raw == nullptr) {
    return Error::Fail(kVerifyFailed +
                       StatusText(status != SEC_E_OK ? status : SEC_E_NO_CREDENTIALS));
  }
  CertContext cert(raw);
  // A TLS 1.3 session ticket reruns the handshake loop without a new
  // certificate; one that changes on renegotiation is checked afresh.
  if (!verified_.empty() && SameCertificate(cert.get(), verified_)) return Error();

  // Each retrieval is bounded by what is left of the stage, but several
  // in a row are not, so the build as a whole runs where it can be left
  // behind at the deadline. It holds a reference of its own to the
  // certificate (and through it to the server's store).
  const ChainRetrieval retrieval = ChainRetrievalFor(deadline, std::chrono::steady_clock::now());
  std::shared_ptr<const CERT_CONTEXT> shared(::CertDuplicateCertificateContext(cert.get()),
                                             CertContextFree());
  const ChainBuilder build = [shared, retrieval](ChainTrust* out) {
    return BuildChain(*shared, retrieval, out);
  };
  ChainTrust trust;
  if (Error err = BuildChainWithin(deadline, build, &trust); err.failed()) return err;
  const ChainVerdict verdict = JudgeChain(trust.chain_status, trust.elements);
  if (!verdict.reason.empty() && verdict.before_name) {
    return Error::Fail(kVerifyFailed + verdict.reason);
  }

  // A subjectAltName we cannot read shows no name: the certificate is not
  // valid for any, as OpenSSL finds for the same certificate.
  CertificateNames names;
  if (!CollectNames(cert.get(), &names) || !CertificateMatchesName(names, server_name)) {
    return Error::Fail(kVerifyFailed + ("certificate is not valid for " + server_name));
  }
  if (!verdict.reason.empty()) return Error::Fail(kVerifyFailed + verdict.reason);
  verified_.assign(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  return Error();
}

// The encrypted connection over `plain_`.
class SchannelConn : public net::Conn {
 public:
  SchannelConn(std::unique_ptr<net::Conn> plain, std::unique_ptr<TlsEngine> engine)
      : plain_(std::move(plain)), engine_(std::move(engine)), in_(kTlsMaxBuffered) {}
  ~SchannelConn() override { Close(); }
  SchannelConn(const SchannelConn&) = delete;
  SchannelConn& operator=(const SchannelConn&) = delete;

  Error Handshake(const std::string& server_name) {
    server_name_ = server_name;
    if (Error err = Negotiate(true); err.failed()) return err;
    if (Error err = engine_->Established(); err.failed()) return err;
    if (Error err = engine_->VerifyPeer(server_name_, plain_->deadline()); err.failed()) {
      return err;
    }
    handshake_done_ = true;
    return Error();
  }

  Error Read(char* buffer, size_t size, size_t* got) override;
  Error Write(std::string_view data) override;

  Error SetDeadline(net::Deadline deadline) override {
    if (closed_) return Error::Fail(kClosed);
    return plain_->SetDeadline(deadline);
  }
  net::Deadline deadline() const override { return plain_->deadline(); }

  // Sealed records are gathered into writes of the connection's own size
  // (Write), so the writer above may as well hand over as much at a time.
  size_t PreferredWriteSize() const override { return plain_->PreferredWriteSize(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (handshake_done_) {
      // Best effort close_notify, under whatever deadline is in force.
      std::string alert;
      if (engine_->Shutdown(&alert) == SEC_E_OK && !alert.empty()) (void)plain_->Write(alert);
    }
    plain_->Close();
  }

 private:
  // Runs InitializeSecurityContext until the handshake completes: the
  // first one (`initial`) or one the server started later (a TLS 1.3
  // post-handshake message, a TLS 1.2 renegotiation) from within Read.
  Error Negotiate(bool initial);
  // Reads what the connection has into the free end of in_; *eof at the
  // end of the stream.
  Error Fill(bool* eof);
  // What is wrong with the record header at the front of in_, if anything
  // can be told yet. Every record starts with a type byte, a version of
  // 3.x and a length of at most 2^14 + 2048 (RFC 5246 section 6.2, RFC
  // 8446 section 5.1); checked while more is awaited, so that a peer
  // speaking something else (an SMTP greeting on the TLS port) is refused
  // at once instead of when the deadline passes. OpenSSL's words.
  const char* HeaderFault() const {
    const auto* b = reinterpret_cast<const unsigned char*>(in_.data());
    if (in_len_ >= 3 && b[1] != 3) return "wrong version number";
    if (in_len_ >= 5 && (size_t{b[3]} << 8 | b[4]) > kTlsMaxRecord - 5) {
      return "packet length too long";
    }
    return nullptr;
  }

  void Consume(size_t n) {
    n = std::min(n, in_len_);
    std::memmove(in_.data(), in_.data() + n, in_len_ - n);
    in_len_ -= n;
    used_ += n;
  }

  std::unique_ptr<net::Conn> plain_;
  std::unique_ptr<TlsEngine> engine_;
  std::string server_name_;
  std::vector<char> in_;  // received and not yet used: in_[0, in_len_)
  size_t in_len_ = 0;
  size_t used_ = 0;         // bytes of input used so far, to tell progress
  std::string plain_text_;  // decrypted and not yet read: from plain_pos_ on
  size_t plain_pos_ = 0;
  bool handshake_done_ = false;
  bool peer_closed_ = false;
  bool closed_ = false;
};

Error SchannelConn::Fill(bool* eof) {
  *eof = false;
  size_t got = 0;
  if (Error err = plain_->Read(in_.data() + in_len_, in_.size() - in_len_, &got); err.failed()) {
    return err;  // the stream's own text, so that a time-out reads as one
  }
  if (got == 0) *eof = true;
  in_len_ += got;
  return Error();
}

Error SchannelConn::Negotiate(bool initial) {
  const std::string prefix = initial ? "tls: handshake failed: " : "tls: read: ";
  int incomplete_credentials = 0;
  for (;;) {
    std::string output;
    size_t consumed = 0;
    const long status =
        engine_->Handshake(std::string_view(in_.data(), in_len_), &consumed, &output);
    if (!output.empty()) {
      Error err = plain_->Write(output);
      // An alert that accompanies a failure is sent best effort; the
      // failure is what counts.
      if (err.failed() && status >= 0) return err;
    }
    bool need_more = false;
    switch (status) {
      case SEC_E_OK:
        Consume(consumed);
        return Error();
      case SEC_I_CONTINUE_NEEDED:
        Consume(consumed);
        // Left-over input is the start of the server's next message.
        need_more = in_len_ == 0 || consumed == 0;
        break;
      case SEC_I_INCOMPLETE_CREDENTIALS:
        // The server asks for a client certificate and we have none:
        // Schannel goes on without one when called again. Twice in one
        // handshake would be a loop.
        if (++incomplete_credentials > 1) return Error::Fail(prefix + StatusText(status));
        Consume(consumed);
        break;
      case SEC_E_INCOMPLETE_MESSAGE:
        need_more = true;
        break;
      default:
        return Error::Fail(prefix + StatusText(status));
    }
    if (!need_more) continue;
    if (const char* fault = HeaderFault()) return Error::Fail(prefix + fault);
    if (in_len_ == in_.size()) return Error::Fail(prefix + "excessive message size");
    bool eof = false;
    if (Error err = Fill(&eof); err.failed()) return err;
    if (eof) return Error::Fail(prefix + "connection closed by peer");
  }
}

Error SchannelConn::Read(char* buffer, size_t size, size_t* got) {
  *got = 0;
  if (closed_ || !handshake_done_) return Error::Fail(kClosed);
  while (plain_pos_ == plain_text_.size()) {
    if (peer_closed_) return Error();  // end of stream
    bool need_more = in_len_ == 0;
    if (!need_more) {
      std::string text;
      size_t consumed = 0;
      const long status = engine_->Decrypt(in_.data(), in_len_, &text, &consumed);
      switch (status) {
        case SEC_E_INCOMPLETE_MESSAGE:
          need_more = true;
          break;
        case SEC_E_OK:
        case SEC_I_CONTEXT_EXPIRED:
        case SEC_I_RENEGOTIATE:
          if (status == SEC_E_OK && consumed == 0 && text.empty()) {
            // Nothing used, nothing given: wait for more rather than spin.
            need_more = true;
            break;
          }
          Consume(consumed);
          plain_text_ = std::move(text);
          plain_pos_ = 0;
          if (status == SEC_I_CONTEXT_EXPIRED) {
            // The server's close_notify: what it sent before is all.
            peer_closed_ = true;
          } else if (status == SEC_I_RENEGOTIATE) {
            // What follows the record is handshake input: a TLS 1.3
            // session ticket or key update, or a new TLS 1.2 handshake.
            // One that uses no byte at all would come back forever.
            const size_t used_before = used_ - consumed;
            if (Error err = Negotiate(false); err.failed()) return err;
            if (used_ == used_before) return Error::Fail("tls: read: " + StatusText(status));
            if (Error err = engine_->Established(); err.failed()) return err;
            if (Error err = engine_->VerifyPeer(server_name_, plain_->deadline()); err.failed()) {
              return err;
            }
          }
          break;
        default:
          return Error::Fail("tls: read: " + StatusText(status));
      }
    }
    if (!need_more) continue;
    if (const char* fault = HeaderFault()) return Error::Fail(std::string("tls: read: ") + fault);
    // However the header reads, a record never takes more than this.
    if (in_len_ >= kTlsMaxRecord) return Error::Fail("tls: read: packet length too long");
    bool eof = false;
    if (Error err = Fill(&eof); err.failed()) return err;
    if (eof) {
      // A peer that hangs up without close_notify is an end of stream to
      // us, as on Linux: the reply reader reports the missing reply.
      peer_closed_ = true;
    }
  }
  const size_t n = std::min(size, plain_text_.size() - plain_pos_);
  std::memcpy(buffer, plain_text_.data() + plain_pos_, n);
  plain_pos_ += n;
  *got = n;
  return Error();
}

Error SchannelConn::Write(std::string_view data) {
  if (closed_ || !handshake_done_) return Error::Fail(kClosed);
  const size_t most = engine_->MaxMessage();
  const size_t batch_size = std::max(kWriteBatch, plain_->PreferredWriteSize());
  std::string batch;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), most);
    const long status = engine_->Encrypt(data.substr(0, n), &batch);
    if (status != SEC_E_OK) return Error::Fail("tls: write: " + StatusText(status));
    data.remove_prefix(n);
    if (batch.size() >= batch_size || data.empty()) {
      if (Error err = plain_->Write(batch); err.failed()) return err;
      batch.clear();
    }
  }
  return Error();
}

}  // namespace

ChainVerdict JudgeChain(unsigned long chain_status,
                        const std::vector<ChainElementTrust>& elements) {
  // Revocation is not checked, so its "unknown" bits mean nothing here;
  // nested validity periods are no rule of RFC 5280, and OpenSSL ignores them.
  constexpr unsigned long kIgnored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                     CERT_TRUST_IS_OFFLINE_REVOCATION |
                                     CERT_TRUST_IS_NOT_TIME_NESTED;
  unsigned long status = chain_status;
  for (const ChainElementTrust& e : elements) status |= e.error_status;
  status &= ~kIgnored;
  if (status == 0) return {};

  // In OpenSSL's order. First building a chain to a trust anchor.
  if (status & CERT_TRUST_IS_EXPLICIT_DISTRUST) return {"certificate rejected", true};
  if (status & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
    return {"unable to get local issuer certificate", true};
  }
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    return {elements.size() <= 1 ? "self-signed certificate"
                                 : "self-signed certificate in certificate chain",
            true};
  }
  // Then the extensions, certificate by certificate from the server's
  // up: critical ones, the CA flag, the purpose.
  const auto extension_fault = [](unsigned long bits) -> const char* {
    if (bits & CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT) return "unhandled critical extension";
    if (bits & CERT_TRUST_INVALID_EXTENSION) {
      return "invalid or inconsistent certificate extension";
    }
    if (bits & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
    if (bits & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE)) {
      return "unsuitable certificate purpose";
    }
    return nullptr;
  };
  for (const ChainElementTrust& e : elements) {
    if (const char* fault = extension_fault(e.error_status)) return {fault, true};
  }
  if (const char* fault = extension_fault(status)) return {fault, true};
  // Then the security level of the signatures.
  if (status & CERT_TRUST_HAS_WEAK_SIGNATURE) {
    return {"CA signature digest algorithm too weak", true};
  }
  // The name check comes here. Then revocation: a certificate the system
  // knows as revoked.
  if (status & CERT_TRUST_IS_REVOKED) return {"certificate revoked", false};
  // Then signatures and validity periods, from the root down to the server's
  // certificate; the first fault on that way is the one reported.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (it->error_status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
      return {"certificate signature failure", false};
    }
    if (it->error_status & CERT_TRUST_IS_NOT_TIME_VALID) {
      return {it->not_yet_valid ? "certificate is not yet valid" : "certificate has expired",
              false};
    }
  }
  if (status & (CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID)) {
    return {"certificate signature failure", false};
  }
  if (status & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID)) {
    return {"certificate has expired", false};
  }
  // Then name constraints and policies.
  if (status & CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT)
    return {"excluded subtree violation", false};
  if (status & CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT) {
    return {"permitted subtree violation", false};
  }
  if (status &
      (CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT)) {
    return {"unsupported name constraint type", false};
  }
  if (status & CERT_TRUST_INVALID_NAME_CONSTRAINTS) {
    return {"unsupported or invalid name constraint syntax", false};
  }
  if (status & CERT_TRUST_INVALID_POLICY_CONSTRAINTS) {
    return {"invalid or inconsistent certificate policy extension", false};
  }
  if (status & CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY) return {"no explicit policy", false};
  return {"unspecified certificate verification error", false};
}

Error BuildChainWithin(net::Deadline deadline, ChainBuilder build, ChainTrust* out) {
  // The builder's result lives as long as the last of the two threads.
  struct Built {
    Error error;
    ChainTrust trust;
  };
  auto built = std::make_shared<Built>();
  os::DeadlineWorker worker;
  if (worker.Start([built, build] { built->error = build(&built->trust); }).failed()) {
    built->error = build(&built->trust);
  } else if (!worker.WaitUntil(deadline)) {
    return Error::Fail(std::string(kVerifyFailed) + "building the certificate chain: i/o timeout");
  }
  if (built->error.failed()) return built->error;
  *out = std::move(built->trust);
  return Error();
}

ChainRetrieval ChainRetrievalFor(net::Deadline deadline,
                                 std::chrono::steady_clock::time_point now) {
  ChainRetrieval retrieval;
  retrieval.timeout_ms = static_cast<unsigned long>(kMaxChainRetrieval.count());
  if (deadline == net::kNoDeadline) return retrieval;
  const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - now);
  if (left < std::chrono::milliseconds(1)) {
    // A time-out of 0 would not mean "no time": it leaves the wait to the
    // system's default. No download is asked for instead.
    retrieval.timeout_ms = 1;
    retrieval.cache_only = true;
  } else if (left < kMaxChainRetrieval) {
    retrieval.timeout_ms = static_cast<unsigned long>(left.count());
  }
  return retrieval;
}

size_t HandshakeInputUsed(long status, size_t size, bool has_extra, size_t extra) {
  if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
  // Without SECBUFFER_EXTRA the call used all of the input, except when it
  // stopped at the server's request for a client certificate: then it has
  // not taken the flight in, and the next call, which answers without a
  // certificate, reads it from the start.
  if (!has_extra) return status == SEC_I_INCOMPLETE_CREDENTIALS ? 0 : size;
  return size - std::min(extra, size);
}

Error StartTlsClient(std::unique_ptr<net::Conn> plain, std::unique_ptr<TlsEngine> engine,
                     const std::string& server_name, std::unique_ptr<net::Conn>* out) {
  auto conn = std::make_unique<SchannelConn>(std::move(plain), std::move(engine));
  // On failure the connection's destructor closes `plain`.
  if (Error err = conn->Handshake(server_name); err.failed()) return err;
  *out = std::move(conn);
  return Error();
}

Error TlsClient(std::unique_ptr<net::Conn> plain, const std::string& server_name,
                std::unique_ptr<net::Conn>* out) {
  auto engine = std::make_unique<SchannelEngine>();
  // The target name is what Schannel sends as SNI, and nothing else: the
  // certificate's names are ours to check (VerifyPeer).
  if (Error err = engine->Acquire(ServerNameIndication(server_name)); err.failed()) {
    plain->Close();
    return err;
  }
  return StartTlsClient(std::move(plain), std::move(engine), server_name, out);
}

// Schannel is part of the system and its credentials name the server, so
// there is nothing to make before the server is known.
std::unique_ptr<TlsPreparation> PrepareTls() { return std::make_unique<TlsPreparation>(); }

Error TlsClient(std::unique_ptr<net::Conn> plain, const std::string& server_name, TlsPreparation*,
                std::unique_ptr<net::Conn>* out) {
  return TlsClient(std::move(plain), server_name, out);
}

void SetPreparationHookForTesting(std::function<void()>) {}

}  // namespace quillrelay::tls
