// One SMTP session as a straight line of blocking steps, one function per
// command (RFC 5321; STARTTLS RFC 3207; AUTH RFC 4954).
#ifndef QUILLRELAY_SMTP_SESSION_H_
#define QUILLRELAY_SMTP_SESSION_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/net.h"
#include "smtp/outgoing_message.h"
#include "smtp/reply.h"
#include "smtp/sasl.h"
#include "smtp/settings.h"
#include "tls/tls.h"

namespace quillrelay::smtp {

// Opens the plain connection (TCP or Unix socket) within `deadline`.
using Dialer = std::function<Error(const Settings& settings, net::Deadline deadline,
                                   std::unique_ptr<net::Conn>* out)>;

// Runs the TLS handshake over an open plain connection, for implicit TLS
// and STARTTLS alike. Left empty, the session uses tls::TlsClient with
// its groundwork made ahead (tls::PrepareTls); tests and fuzzing put
// their own in its place.
using TlsStarter =
    std::function<Error(std::unique_ptr<net::Conn> plain, const std::string& server_name,
                        std::unique_ptr<net::Conn>* out)>;

// Connects as `settings` say: to the host and port with net::DialTcp, or
// to the socket path with net::DialUnix.
Error DialDefault(const Settings& settings, net::Deadline deadline,
                  std::unique_ptr<net::Conn>* out);

// Every wait is bounded: the connect (with an implicit-TLS handshake) by
// the settings' time-out, each opening exchange (greeting, EHLO, HELO,
// STARTTLS with its handshake and EHLO, the AUTH exchange) and the first
// NOOP by the time-out each, and everything from that NOOP on by the
// transaction deadlines. `settings` must remain live while the session is.
class Session {
 public:
  Session(const Settings& settings, Dialer dialer, TlsStarter tls_starter = TlsStarter());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connect, greeting, hello, STARTTLS, AUTH. The error is the cause,
  // without "dial failed: ".
  Error Open();
  // The transaction for `message`: NOOP, MAIL FROM, RCPT TO, DATA, the
  // content, NOOP, RSET. The error is the send error's text.
  Error Send(OutgoingMessage& message);
  // QUIT, expected 221; the connection is closed afterwards either way.
  Error Quit();
  // QUIT with its outcome ignored, when a connection is still open.
  void QuitIfConnected();
  // Closes the connection without a word to the server.
  void Abandon();

 private:
  Error Connect();
  Error ReadGreeting();
  Error Hello();
  Error Ehlo();
  Error Helo();
  Error StartTls();
  // The handshake by tls_starter_ or, when that is empty, by the platform's
  // client on the groundwork in tls_.
  Error Handshake(std::unique_ptr<net::Conn> plain, std::unique_ptr<net::Conn>* out);
  Error Auth();
  Error AuthExchange(SaslMechanism& mechanism);

  Error CheckConnection();
  Error Mail(OutgoingMessage& message);
  Error Rcpt(OutgoingMessage& message);
  Error Data(OutgoingMessage& message);
  Error WriteContent(OutgoingMessage& message);
  Error CheckAndReset(OutgoingMessage& message);

  // Sends `line` with CR LF and reads the reply; codes from `low` to
  // `high` pass (low alone when high is 0), anything else is a reply error.
  Error Command(std::string_view line, int low, int high = 0, Reply* reply = nullptr);
  Error WriteLine(std::string_view line);
  Error ReadReply(Reply* reply);
  // Gives the next exchange its own bound of one time-out from now.
  Error BoundNextExchange();

  const Settings& settings_;
  Dialer dialer_;
  TlsStarter tls_starter_;
  std::unique_ptr<net::Conn> conn_;
  ReplyReader reader_;
  // TLS groundwork under way while the server is waited for.
  std::unique_ptr<tls::TlsPreparation> tls_;
  bool encrypted_ = false;
  // Keyword -> parameter text, from the latest EHLO reply.
  std::map<std::string, std::string, std::less<>> extensions_;
};

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_SESSION_H_
