#include "smtp/session.h"

#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/byte_sink.h"
#include "codec/base64.h"
#include "smtp/data_writer.h"
#include "smtp/envelope_path.h"
#include "smtp/send_error.h"

namespace quillrelay::smtp {
namespace {

constexpr char kStageCheck[] = "checking SMTP connection";
constexpr char kStageMail[] = "sending SMTP MAIL FROM command";
constexpr char kStageRcpt[] = "sending SMTP RCPT TO command";
constexpr char kStageData[] = "sending SMTP DATA command";
constexpr char kStageContent[] = "sending message content";
constexpr char kStageClose[] = "closing SMTP DATA writer";
constexpr char kStageReset[] = "sending SMTP RESET command";

constexpr char kNotConnected[] = "not connected to SMTP server";
constexpr char kDeadlineFailed[] = "connection deadline extension failed";

// The DATA stream's destination: the connection itself.
class ConnSink : public ByteSink {
 public:
  explicit ConnSink(net::Conn* conn) : conn_(conn) {}
  Error Write(std::string_view data) override { return conn_->Write(data); }
  size_t PreferredWriteSize() const override { return conn_->PreferredWriteSize(); }

 private:
  net::Conn* conn_;
};

std::string_view MechanismName(Mechanism mechanism) {
  return mechanism == Mechanism::kXOAuth2 ? "XOAUTH2" : "LOGIN";
}

}  // namespace

Error DialDefault(const Settings& settings, net::Deadline deadline,
                  std::unique_ptr<net::Conn>* out) {
  if (settings.unix_socket) return net::DialUnix(settings.host, deadline, out);
  // No brackets are added: an IPv6 literal must come bracketed already.
  return net::DialTcp(settings.host, settings.port, deadline, out);
}

Session::Session(const Settings& settings, Dialer dialer, TlsStarter tls_starter)
    : settings_(settings),
      dialer_(std::move(dialer)),
      tls_starter_(std::move(tls_starter)),
      reader_([this](char* buffer, size_t size, size_t* got) {
        if (!conn_) return Error::Fail(kNotConnected);
        return conn_->Read(buffer, size, got);
      }) {}

Session::~Session() { Abandon(); }

void Session::Abandon() {
  if (conn_) conn_->Close();
  conn_.reset();
}

Error Session::BoundNextExchange() {
  if (!conn_) return Error::Fail(kNotConnected);
  return conn_->SetDeadline(std::chrono::steady_clock::now() + settings_.timeout);
}

Error Session::WriteLine(std::string_view line) {
  if (!conn_) return Error::Fail(kNotConnected);
  // A line break inside would smuggle in a second command.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Error::Fail("smtp: a line must not contain CR or LF");
  }
  std::string wire;
  wire.reserve(line.size() + 2);
  wire.append(line);
  wire += "\r\n";
  return conn_->Write(wire);
}

Error Session::ReadReply(Reply* reply) { return reader_.ReadReply(reply); }

Error Session::Command(std::string_view line, int low, int high, Reply* reply) {
  if (Error err = WriteLine(line); err.failed()) return err;
  Reply local;
  Reply* r = reply ? reply : &local;
  if (Error err = ReadReply(r); err.failed()) return err;
  if (high == 0) high = low;
  if (r->code < low || r->code > high) return ReplyError(*r);
  return Error();
}

// ---- Opening -------------------------------------------------------------

Error Session::Open() {
  if (Error err = Connect(); err.failed()) return err;
  if (Error err = ReadGreeting(); err.failed()) return err;
  if (Error err = Hello(); err.failed()) return err;
  if (Error err = StartTls(); err.failed()) return err;
  return Auth();
}

Error Session::Handshake(std::unique_ptr<net::Conn> plain, std::unique_ptr<net::Conn>* out) {
  if (tls_starter_) return tls_starter_(std::move(plain), settings_.tls_server_name, out);
  return tls::TlsClient(std::move(plain), settings_.tls_server_name, tls_.get(), out);
}

Error Session::Connect() {
  // Where TLS is certain, its groundwork overlaps the connect and the
  // server's first replies. With the opportunistic policy it waits for the
  // server to offer STARTTLS: a clear-text session never pays for it.
  if (!tls_starter_ && (settings_.implicit_tls || settings_.tls_policy == TlsPolicy::kMandatory)) {
    tls_ = tls::PrepareTls();
  }
  // Resolution, connect and an implicit-TLS handshake share one bound.
  const net::Deadline deadline = std::chrono::steady_clock::now() + settings_.timeout;
  std::unique_ptr<net::Conn> conn;
  if (Error err = dialer_(settings_, deadline, &conn); err.failed()) return err;
  if (settings_.implicit_tls) {
    if (Error err = Handshake(std::move(conn), &conn); err.failed()) {
      return err;
    }
    encrypted_ = true;
  }
  conn_ = std::move(conn);
  return Error();
}

Error Session::ReadGreeting() {
  Reply reply;
  Error err = BoundNextExchange();
  if (err.ok()) err = ReadReply(&reply);
  if (err.ok() && reply.code != 220) err = ReplyError(reply);
  if (err.failed()) Abandon();
  return err;
}

Error Session::Hello() {
  if (Error err = BoundNextExchange(); err.failed()) return err;
  if (Ehlo().ok()) return Error();
  // RFC 5321 3.2: a server that does not know EHLO still knows HELO.
  if (Error err = BoundNextExchange(); err.failed()) return err;
  return Helo();
}

Error Session::Ehlo() {
  Reply reply;
  if (Error err = Command("EHLO " + settings_.hello_name, 250, 0, &reply); err.failed()) {
    return err;
  }
  // The first line greets; each later one is "KEYWORD params". Keywords
  // are kept as the server wrote them.
  extensions_.clear();
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    size_t space = line.find(' ');
    if (space == std::string::npos) {
      extensions_[line] = "";
    } else {
      extensions_[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return Error();
}

Error Session::Helo() {
  if (Error err = Command("HELO " + settings_.hello_name, 250); err.failed()) return err;
  extensions_.clear();
  return Error();
}

Error Session::StartTls() {
  if (settings_.implicit_tls || settings_.tls_policy == TlsPolicy::kNoTls) return Error();
  const bool offered = extensions_.count("STARTTLS") > 0;
  if (!offered) {
    if (settings_.tls_policy == TlsPolicy::kMandatory) {
      return Error::Fail("STARTTLS mode set to: " + Quote(TlsPolicyName(settings_.tls_policy)) +
                         ", but target host does not support STARTTLS");
    }
    return Error();
  }
  // Overlaps the STARTTLS exchange.
  if (!tls_starter_ && !tls_) tls_ = tls::PrepareTls();
  if (Error err = BoundNextExchange(); err.failed()) return err;
  if (Error err = Command("STARTTLS", 220); err.failed()) return err;
  // Whatever arrived after the 220 was sent in clear and may have been
  // injected (RFC 3207 section 6): it must not be taken as a reply.
  reader_.DiscardBuffered();
  std::unique_ptr<net::Conn> plain = std::move(conn_);
  if (Error err = Handshake(std::move(plain), &conn_); err.failed()) {
    return err;
  }
  encrypted_ = true;
  // RFC 3207 4.2: forget the clear-text extensions and ask again, with a
  // bound of its own like every other opening exchange.
  extensions_.clear();
  if (Error err = BoundNextExchange(); err.failed()) return err;
  return Ehlo();
}

Error Session::Auth() {
  if (settings_.mechanism == Mechanism::kNone) return Error();
  auto auth = extensions_.find("AUTH");
  if (auth == extensions_.end()) return Error::Fail("server does not support SMTP AUTH");
  const std::string_view name = MechanismName(settings_.mechanism);
  if (auth->second.find(name) == std::string::npos) {
    return Error::Fail("server does not support SMTP AUTH type: " + std::string(name));
  }
  std::unique_ptr<SaslMechanism> mechanism =
      settings_.mechanism == Mechanism::kXOAuth2
          ? NewXOAuth2Mechanism(settings_.username, settings_.secret)
          : NewLoginMechanism(settings_.username, settings_.secret);
  if (Error err = BoundNextExchange(); err.failed()) return err;
  return Wrap("SMTP AUTH failed", AuthExchange(*mechanism));
}

// RFC 4954 section 4. Replies of any code are read; 235 ends, 334 carries
// a challenge. Payloads hold the secret: they go to the wire only, and the
// errors returned name commands and server replies, never payloads.
Error Session::AuthExchange(SaslMechanism& mechanism) {
  std::string initial;
  bool has_initial = false;
  if (Error refused = mechanism.Start(settings_.host, encrypted_, &initial, &has_initial);
      refused.failed()) {
    if (Error quit = Command("QUIT", 221); quit.failed()) {
      return Error::Fail(refused.text() + ", " + quit.text());
    }
    return refused;
  }

  std::string line = "AUTH " + std::string(mechanism.Name());
  if (has_initial) line += " " + codec::Base64Encode(initial);
  line.resize(TrimRight(line, " ").size());
  Reply reply;
  if (Error err = WriteLine(line); err.failed()) return err;
  if (Error err = ReadReply(&reply); err.failed()) return err;

  Error failure;
  for (;;) {
    if (reply.code == 235) return Error();
    if (reply.code != 334) {
      failure = ReplyError(reply);
      break;
    }
    std::string challenge;
    if (Error err = codec::Base64Decode(reply.Text(), &challenge); err.failed()) {
      failure = err;
      break;
    }
    std::string response;
    if (Error err = mechanism.Next(challenge, &response); err.failed()) {
      failure = err;
      break;
    }
    if (Error err = WriteLine(codec::Base64Encode(response)); err.failed()) return err;
    if (Error err = ReadReply(&reply); err.failed()) return err;
  }
  // Cancel the exchange (RFC 4954 4: "*" is answered with 501), then leave.
  if (mechanism.CancelsWithStar()) (void)Command("*", 501);
  (void)Command("QUIT", 221);
  return failure;
}

// ---- Transaction ---------------------------------------------------------

Error Session::Send(OutgoingMessage& message) {
  // The first NOOP still belongs to the opening and gets a bound of its
  // own; the one after the message falls under the transaction deadline.
  if (!conn_ || BoundNextExchange().failed()) {
    return SendError{kStageCheck, {kNotConnected}, {}, message.MessageId()}.ToError();
  }
  if (Error err = CheckConnection(); err.failed()) {
    return SendError{kStageCheck, {err.text()}, {}, message.MessageId()}.ToError();
  }
  if (Error err = Mail(message); err.failed()) return err;
  if (Error err = Rcpt(message); err.failed()) return err;
  if (Error err = Data(message); err.failed()) return err;
  if (Error err = WriteContent(message); err.failed()) return err;
  return CheckAndReset(message);
}

// NOOP proves the server is still there; then one deadline covers the
// transaction, not extended per command.
Error Session::CheckConnection() {
  if (!conn_ || Command("NOOP", 250).failed()) return Error::Fail(kNotConnected);
  if (BoundNextExchange().failed()) return Error::Fail(kDeadlineFailed);
  return Error();
}

Error Session::Mail(OutgoingMessage& message) {
  // An empty sender is the null reverse-path "<>" (RFC 5321 4.5.5).
  const std::string sender = message.EnvelopeSender();
  std::string path;
  if (!sender.empty()) {
    if (Error err = EnvelopePath(sender, &path); err.failed()) {
      return SendError{kStageMail, {err.text()}, {}, message.MessageId()}.ToError();
    }
  }
  std::string line = "MAIL FROM:<" + path + ">";
  // RFC 6152 and RFC 6531: declared whenever offered, whatever the content.
  if (extensions_.count("8BITMIME")) line += " BODY=8BITMIME";
  if (extensions_.count("SMTPUTF8")) line += " SMTPUTF8";
  Error err = Command(line, 250);
  if (err.ok()) return Error();
  SendError report{kStageMail, {err.text()}, {}, {}};
  if (Error rset = Command("RSET", 250); rset.failed()) report.errors.push_back(rset.text());
  report.message_id = message.MessageId();
  return report.ToError();
}

Error Session::Rcpt(OutgoingMessage& message) {
  SendError report{kStageRcpt, {}, {}, {}};
  for (const std::string& rcpt : message.EnvelopeRecipients()) {
    // Every recipient is tried, so the report names all refused ones, as
    // their paths went out. One that has no path is refused here, unsent.
    std::string path;
    if (Error err = EnvelopePath(rcpt, &path); err.failed()) {
      report.errors.push_back(err.text());
      report.recipients.push_back(Quote(rcpt));
      continue;
    }
    if (Error err = Command("RCPT TO:<" + path + ">", 250, 259); err.failed()) {
      report.errors.push_back(err.text());
      report.recipients.push_back(path);
    }
  }
  if (report.errors.empty()) return Error();
  if (Error rset = Command("RSET", 250); rset.failed()) report.errors.push_back(rset.text());
  report.message_id = message.MessageId();
  return report.ToError();
}

Error Session::Data(OutgoingMessage& message) {
  if (Error err = Command("DATA", 354); err.failed()) {
    return SendError{kStageData, {err.text()}, {}, message.MessageId()}.ToError();
  }
  return Error();
}

Error Session::WriteContent(OutgoingMessage& message) {
  ConnSink sink(conn_.get());
  DataWriter writer(&sink, DataWriter::BufferSizeFor(sink.PreferredWriteSize()));
  int64_t written = 0;
  Error err = message.WriteTo(writer, &written);
  if (err.ok()) err = writer.Close();
  if (err.failed()) {
    // Part of the message may be on the wire. Ending the data now would
    // have the server accept a truncated message, and QUIT would only be
    // more data: hang up instead.
    Abandon();
    return SendError{kStageContent, {err.text()}, {}, message.MessageId()}.ToError();
  }
  Reply reply;
  err = ReadReply(&reply);
  if (err.ok() && reply.code != 250) err = ReplyError(reply);
  if (err.failed()) {
    return SendError{kStageClose, {err.text()}, {}, message.MessageId()}.ToError();
  }
  return Error();
}

Error Session::CheckAndReset(OutgoingMessage& message) {
  Error err = CheckConnection();
  if (err.ok()) {
    if (Error rset = Command("RSET", 250); rset.failed()) {
      err = Wrap("failed to send RSET to SMTP client", rset);
    }
  }
  if (err.failed()) {
    return SendError{kStageReset, {err.text()}, {}, message.MessageId()}.ToError();
  }
  return Error();
}

// ---- Closing -------------------------------------------------------------

Error Session::Quit() {
  Error err = Command("QUIT", 221);
  Abandon();
  return err;
}

void Session::QuitIfConnected() {
  if (conn_) (void)Command("QUIT", 221);
  Abandon();
}

}  // namespace quillrelay::smtp
