// The parts of the Schannel TLS client that decide outcomes, apart from the
// SSPI calls that produce the statuses, so that tests can script what
// Schannel returns (TLS 1.3 post-handshake messages, renegotiation, the
// peer's close_notify, records split across reads) and inject certificate
// chain statuses that Wine never gives. Private to tls_schannel*.cc.
#ifndef QUILLRELAY_TLS_TLS_SCHANNEL_H_
#define QUILLRELAY_TLS_TLS_SCHANNEL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/net.h"
#include "tls/cert_der.h"
#include "tls/cert_name.h"

namespace quillrelay::tls {

// One certificate of a chain that CertGetCertificateChain built.
struct ChainElementTrust {
  unsigned long error_status = 0;  // its CERT_TRUST_STATUS dwErrorStatus
  bool not_yet_valid = false;      // its validity starts after the check's time
};

// What a chain's trust status means, worded as the Linux build words it
// (OpenSSL's X509_verify_cert_error_string). `reason` is empty when the
// chain is good. OpenSSL checks the server name after the chain's trust
// and extensions but before signatures, validity periods, revocation,
// name constraints and policies; `before_name` tells which side of the
// name check this failure sits on, so that a certificate with two faults
// is reported as the Linux build reports it.
struct ChainVerdict {
  std::string reason;
  bool before_name = false;
};

// `chain_status` is the chain context's dwErrorStatus; `elements` runs
// from the server's certificate up to the root.
ChainVerdict JudgeChain(unsigned long chain_status, const std::vector<ChainElementTrust>& elements);

// What CertGetCertificateChain may spend on a download (automatic root
// update, the only one left on) when the connection's stage ends at
// `deadline` and the time is `now`: what is left of the stage, at most
// kMaxChainRetrieval. With less than a millisecond left there is no time
// for one: the chain is built from what the machine holds already.
struct ChainRetrieval {
  unsigned long timeout_ms = 0;  // CERT_CHAIN_PARA dwUrlRetrievalTimeout
  bool cache_only = false;       // CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL
};
constexpr std::chrono::milliseconds kMaxChainRetrieval{10000};
ChainRetrieval ChainRetrievalFor(net::Deadline deadline, std::chrono::steady_clock::time_point now);

// What one chain build found: the chain context's dwErrorStatus and its
// elements, from the server's certificate up to the root (JudgeChain).
struct ChainTrust {
  unsigned long chain_status = 0;
  std::vector<ChainElementTrust> elements;
};

// A chain build (CertGetCertificateChain and the reading of its result): a
// blocking call that may make several retrievals in a row, each given the
// time then left, so that together they can outlast the stage. It may
// outlive its caller: it must own what it touches, *out included.
using ChainBuilder = std::function<Error(ChainTrust* out)>;

// Runs `build` on a thread of its own (os::DeadlineWorker) and waits for it
// until `deadline` (net::kNoDeadline: without limit); past that the thread
// is left behind and the call fails with "tls: failed to verify
// certificate: building the certificate chain: i/o timeout". Otherwise
// the result is build's: its error, or *out filled. Without a thread to
// run it on, `build` runs on the caller's thread, as it always did.
Error BuildChainWithin(net::Deadline deadline, ChainBuilder build, ChainTrust* out);

// The bytes of an InitializeSecurityContext input of `size` bytes that the
// call used, from its status and the SECBUFFER_EXTRA it left (`extra`
// bytes, when `has_extra`). Bytes not used are the tail of the input. On
// SEC_I_INCOMPLETE_CREDENTIALS (the server asks for a client certificate)
// without SECBUFFER_EXTRA, Schannel has not taken the flight in: the next
// call gets the same input again. On SEC_E_INCOMPLETE_MESSAGE nothing is
// used.
size_t HandshakeInputUsed(long status, size_t size, bool has_extra, size_t extra);

// One TLS client context as the connection below drives it; statuses are
// SSPI SECURITY_STATUS values (SEC_E_OK, SEC_I_CONTINUE_NEEDED, ...). The
// Schannel implementation is in tls_schannel.cc; tests supply scripted ones.
class TlsEngine {
 public:
  virtual ~TlsEngine() = default;

  // One InitializeSecurityContext call fed with `input` (empty on the first
  // call, and when Schannel asks to go on without new data). Sets
  // *consumed to the bytes of `input` it used (0 for
  // SEC_E_INCOMPLETE_MESSAGE) and *output to the bytes to send, which may
  // accompany a failure (an alert).
  virtual long Handshake(std::string_view input, size_t* consumed, std::string* output) = 0;

  // After every completed handshake: reads the record sizes and checks
  // the protocol. Fails with the full error text.
  virtual Error Established() = 0;

  // Most plaintext one record carries; valid after Established().
  virtual size_t MaxMessage() const = 0;

  // Decrypts in place the record at the front of data[0, size). On
  // SEC_E_OK, SEC_I_RENEGOTIATE and SEC_I_CONTEXT_EXPIRED, *plain gets the
  // record's plaintext (often empty) and *consumed the bytes used; what
  // follows them is the next record or, for SEC_I_RENEGOTIATE, the input
  // to go on handshaking with. *consumed is 0 for SEC_E_INCOMPLETE_MESSAGE.
  virtual long Decrypt(char* data, size_t size, std::string* plain, size_t* consumed) = 0;

  // Appends the record carrying `plain` (at most MaxMessage() bytes).
  virtual long Encrypt(std::string_view plain, std::string* records) = 0;

  // The close_notify alert to send, in *output.
  virtual long Shutdown(std::string* output) = 0;

  // Checks the server's certificate chain and its name against
  // `server_name`, any wait it makes bounded by `deadline` (the one the
  // connection carries); a certificate already accepted on this
  // connection is not checked again. Fails with the full error text.
  virtual Error VerifyPeer(const std::string& server_name, net::Deadline deadline) = 0;
};

// The TLS client of tls.h over `engine`: runs the handshake on `plain`,
// verifies the peer, and on success gives the encrypted connection in
// *out. On failure `plain` is closed.
Error StartTlsClient(std::unique_ptr<net::Conn> plain, std::unique_ptr<TlsEngine> engine,
                     const std::string& server_name, std::unique_ptr<net::Conn>* out);

// Input held while a handshake message or a record is incomplete: a peer
// cannot make the client buffer more. A record is at most 5 + 2^14 + 2048
// bytes (RFC 5246 section 6.2.3); handshake messages may span records, and
// OpenSSL accepts a certificate list of up to 100 KiB.
constexpr size_t kTlsMaxRecord = 5 + 16384 + 2048;
constexpr size_t kTlsMaxBuffered = 128 * 1024;

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_TLS_SCHANNEL_H_
