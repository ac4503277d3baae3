// TLS client over an already connected stream (implicit TLS and STARTTLS
// alike): TLS 1.2 or later, the chain verified against the trust setup of
// tls/trust.h, the certificate checked against the server name.
#ifndef QUILLRELAY_TLS_TLS_H_
#define QUILLRELAY_TLS_TLS_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/net.h"

namespace quillrelay::tls {

// Runs the client handshake over `plain`, under the deadline `plain`
// carries, and on success gives the encrypted connection in *out; it owns
// `plain`, forwards deadlines to it and keeps its error texts for I/O
// failures. `server_name` is checked as an IP address when it is an IPv4
// or IPv6 literal (brackets allowed), else as a host name, which is also
// sent as SNI without its trailing root dot; both builds decide by the rule
// of cert_name.h. A certificate that is untrusted or not valid for the name
// fails the handshake ("tls: failed to verify certificate: ...", for the
// name "certificate is not valid for " and the name). On failure `plain`
// is closed.
Error TlsClient(std::unique_ptr<net::Conn> plain, const std::string& server_name,
                std::unique_ptr<net::Conn>* out);

// The client's fixed groundwork (the TLS library, a context with its
// protocol floor and trust setup), made ahead of the handshake so that it
// overlaps the wait for the server. The handshake waits for it until the
// deadline its connection carries, and fails past that with "tls:
// preparing the context: i/o timeout". Destroying it waits for work that
// is done, and leaves behind (os/thread.h) work still under way.
class TlsPreparation {
 public:
  virtual ~TlsPreparation() = default;
};

// Starts the groundwork on a thread of its own (or does it at once where a
// thread cannot be had); never fails itself: a failure is kept for the
// handshake to report.
std::unique_ptr<TlsPreparation> PrepareTls();

// TlsClient on `prepared` (from PrepareTls, used once), waiting for it
// first; its failure is the handshake's. `prepared` may be null, and then
// it is like TlsClient above.
Error TlsClient(std::unique_ptr<net::Conn> plain, const std::string& server_name,
                TlsPreparation* prepared, std::unique_ptr<net::Conn>* out);

// Tests only: `hook` (empty: none) is run by the groundwork's own thread
// after its work, in preparations made from now on, so that a test can
// hold it past a deadline. Where there is no groundwork, nothing.
void SetPreparationHookForTesting(std::function<void()> hook);

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_TLS_H_
