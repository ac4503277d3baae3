/*
 * Drives the client end to end against a scripted in-memory server, checking the commands that
 * reach the wire and the error text that comes back. FakeServer splits the client's bytes into
 * command lines and DATA content and answers each line from per-verb reply lists. FakeConn passes
 * every write straight to the server and queues its answer for the next reads, so the whole
 * exchange runs in one thread. RunSession builds a Client whose dialer returns a FakeConn on the
 * given server, optionally with a scripted TLS starter, and sends one FakeMessage. The tables vary
 * script, policy, mechanism and message, then compare commands, error, end of data and the closed
 * flag.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/net.h"
#include "smtp/client.h"
#include "smtp/outgoing_message.h"

namespace quillrelay::smtp {
namespace {

// A scripted server: replies by command verb, each list used in order
// with its last entry repeating. "AUTH+" answers the lines that follow a
// 334 challenge, "." the end of data. An empty reply means no answer, so
// the client's next read fails as a time-out would.
class FakeServer {
 public:
  // The defaults let a full session succeed: EHLO offers 8BITMIME, SMTPUTF8 and AUTH with LOGIN
  // and XOAUTH2, and the AUTH lists give a LOGIN exchange two challenges and then acceptance. The
  // "*" entry answers a cancel line that arrives while no challenge is open, as after a refused
  // password.
  FakeServer() {
    replies_ = {
        {"EHLO", {"250-fake.example\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 AUTH LOGIN XOAUTH2"}},
        {"HELO", {"250 fake.example"}},
        {"AUTH", {"334 VXNlcm5hbWU6"}},
        {"AUTH+", {"334 UGFzc3dvcmQ6", "235 2.7.0 accepted"}},
        {"*", {"501 5.7.0 cancelled"}},
        {"NOOP", {"250 2.0.0 ok"}},
        {"MAIL", {"250 2.1.0 ok"}},
        {"RCPT", {"250 2.1.5 ok"}},
        {"DATA", {"354 go ahead"}},
        {".", {"250 2.0.0 queued"}},
        {"RSET", {"250 2.0.0 reset"}},
        {"QUIT", {"221 2.0.0 bye"}},
    };
  }

  // Replaces the list for `verb` and restarts its count, so the new list's first entry answers the
  // next command with that verb.
  void Script(const std::string& verb, std::vector<std::string> replies) {
    replies_[verb] = std::move(replies);
    used_[verb] = 0;
  }

  // Bytes from the client; returns what the server answers.
  std::string Receive(std::string_view bytes) {
    // Answers every complete line in `bytes`; a partial line stays in pending_ until later writes
    // finish it, so one write may carry several commands or only part of one.
    std::string out;
    pending_.append(bytes);
    for (;;) {
      if (in_data_) {
        // The content ends at ".\r\n" alone at the start or at CR LF . CR LF. For example, pending
        // "ab\r\n.\r\n" gives end 2 and length 7, which moves the CR LF before the dot and the
        // terminator into `data`; an empty body ".\r\n" gives end 0 and length 3.
        size_t end = pending_.rfind(".\r\n", 0) == 0 ? 0 : pending_.find("\r\n.\r\n");
        // Without a terminator nothing is answered yet; the bytes wait for the next write.
        if (end == std::string::npos) return out;
        size_t length = end == 0 ? 3 : end + 5;
        data.append(pending_, 0, length);
        pending_.erase(0, length);
        in_data_ = false;
        data_ended = true;
        // The end of data is answered from the "." list, and the loop then goes on in command mode
        // with whatever followed.
        out += Answer(".");
        continue;
      }
      size_t crlf = pending_.find("\r\n");
      if (crlf == std::string::npos) return out;
      std::string line = pending_.substr(0, crlf);
      pending_.erase(0, crlf + 2);
      // Each line is recorded before it is answered, AUTH responses and empty lines included, so
      // the tables see the exact order on the wire.
      commands.push_back(line);
      // A client that loops must fail the test, not exhaust the machine.
      if (commands.size() > 200) {
        // Setting closed makes FakeConn's next read or write fail, which ends the session.
        closed = true;
        return out;
      }
      // After a 334 the next line is an AUTH response rather than a verb, so it is answered from
      // "AUTH+". Otherwise the verb is the text up to the first space, or the whole line when it
      // has none.
      std::string verb = in_auth_ ? "AUTH+" : line.substr(0, line.find(' '));
      std::string reply = Answer(verb);
      // The mode lasts only while replies start with 334. With "AUTH+" set to {"334 …", "535 …"},
      // the second response gets 535 and the mode ends, so a following "*" is answered as its own
      // verb.
      in_auth_ = (verb == "AUTH" || verb == "AUTH+") && reply.rfind("334", 0) == 0;
      // DATA mode begins only on 354, so after a refused DATA the following bytes are parsed as
      // commands.
      in_data_ = verb == "DATA" && reply.rfind("354", 0) == 0;
      out += reply;
    }
  }

  // Queued as the first bytes of each new FakeConn; when empty, no greeting comes and the client's
  // first read times out.
  std::string greeting = "220 fake.example ESMTP";
  std::vector<std::string> commands;
  std::string data;
  // Set once the end-of-data line arrives, whatever the "." list answers.
  bool data_ended = false;
  // The one connection's state: set by FakeConn::Close or by the command cap, and checked by every
  // FakeConn call.
  bool closed = false;
  size_t preferred_write = 0;  // what the connection states
  std::vector<size_t> writes;  // the size of each write the client made

 private:
  // An unscripted verb gets a 500. A scripted one takes its list in order, with the index held at
  // the last entry so that entry repeats. For example, RCPT with {"250 ok", "550 …", "251 …"}
  // answers three recipients with those three and any fourth with 251. An empty entry yields no
  // bytes at all.
  std::string Answer(const std::string& verb) {
    auto it = replies_.find(verb);
    if (it == replies_.end()) return "500 5.5.1 unknown command\r\n";
    size_t& used = used_[verb];
    const std::string& reply = it->second[std::min(used, it->second.size() - 1)];
    ++used;
    return reply.empty() ? "" : reply + "\r\n";
  }

  // Verb to answers; "AUTH+" and "." are keys for AUTH responses and for the end of data, not
  // verbs the client sends.
  std::map<std::string, std::vector<std::string>> replies_;
  // How often each verb has been answered; operator[] starts a missing count at 0.
  std::map<std::string, size_t> used_;
  std::string pending_;
  bool in_data_ = false;
  bool in_auth_ = false;
};

// Connects the session to a FakeServer without sockets. Write hands the bytes to Receive and
// queues the answer, so by the time the client reads, every reply it can expect is already
// waiting.
class FakeConn : public net::Conn {
 public:
  // The greeting is queued at construction, so it is waiting when the session first reads.
  explicit FakeConn(FakeServer* server) : server_(server) {
    if (!server->greeting.empty()) to_client_ = server->greeting + "\r\n";
  }
  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    // Once Close has run, every call fails as on a closed socket, so nothing written after hang-up
    // reaches `commands`.
    if (server_->closed) return Error::Fail("read fake: use of closed network connection");
    // An empty queue plays a silent server: the read fails at once with time-out text instead of
    // blocking.
    if (to_client_.empty()) return Error::Fail("read fake: i/o timeout");
    *got = to_client_.copy(buffer, size);
    to_client_.erase(0, *got);
    return Error();
  }
  Error Write(std::string_view data) override {
    if (server_->closed) return Error::Fail("write fake: use of closed network connection");
    // Each write's size is logged before parsing, for the write-size test.
    server_->writes.push_back(data.size());
    to_client_ += server_->Receive(data);
    return Error();
  }
  // Deadlines are accepted and ignored, so time-outs come only from an empty queue.
  Error SetDeadline(net::Deadline) override {
    if (server_->closed) return Error::Fail("closed");
    return Error();
  }
  net::Deadline deadline() const override { return net::kNoDeadline; }
  void Close() override { server_->closed = true; }
  // Reports the server's preferred_write, so a test chooses the size the session sees.
  size_t PreferredWriteSize() const override { return server_->preferred_write; }

 private:
  FakeServer* server_;
  std::string to_client_;
};

// Gives the session a fixed envelope and content. WriteTo writes the whole content in one call and
// only then returns `failure`, so a failing message has still put all its bytes on the wire.
class FakeMessage : public OutgoingMessage {
 public:
  std::string EnvelopeSender() const override { return sender; }
  std::vector<std::string> EnvelopeRecipients() const override { return recipients; }
  Error WriteTo(ByteSink& out, int64_t* written) override {
    started_ = true;
    seen_preferred_write = out.PreferredWriteSize();
    *written = 0;
    if (Error err = out.Write(content); err.failed()) return err;
    *written = static_cast<int64_t>(content.size());
    return failure;
  }
  // The ID exists only once WriteTo has started, so errors before the content carry no "affected
  // message ID".
  std::string MessageId() const override { return started_ ? "<id@fake>" : ""; }

  std::string content = "Subject: hi\r\n\r\nbody\r\n";
  Error failure;
  std::string sender = "from@example.com";
  std::vector<std::string> recipients = {"to@example.com", "cc@example.com", "bcc@example.com"};
  // Starts at 1 rather than 0, so a test expecting 0 can tell that WriteTo really recorded it.
  size_t seen_preferred_write = 1;

 private:
  bool started_ = false;
};

// Inputs for one RunSession. The defaults give an opportunistic-TLS session without AUTH to
// "localhost", using the server's default script.
struct Scenario {
  std::string host = "localhost";
  TlsPolicy policy = TlsPolicy::kOpportunistic;
  Mechanism mechanism = Mechanism::kNone;
  std::vector<std::pair<std::string, std::vector<std::string>>> script;
  std::string greeting = "220 fake.example ESMTP";
  Error content_failure;
  TlsStarter tls_starter;  // unset: the real handshake
};

// The default scenario as `change` leaves it, for tables of cases.
template <typename Change>
Scenario With(Change change) {
  Scenario s;
  change(s);
  return s;
}

// Applies the scenario to the server before the client exists. It then creates a Client for port
// 25 with user "user" and secret "pass" and runs one DialAndSend, whose error is the result.
Error RunSession(const Scenario& setup, FakeServer* server, FakeMessage* message) {
  server->greeting = setup.greeting;
  for (const auto& [verb, replies] : setup.script) server->Script(verb, replies);
  std::unique_ptr<Client> client;
  // The callback at the end supplies the name the client greets with, hence "EHLO relayhost" in
  // every expected list.
  Error created =
      Client::Create(setup.host,
                     {WithPort(25), WithTlsPolicy(setup.policy), WithMechanism(setup.mechanism),
                      WithUsername("user"), WithSecret("pass")},
                     &client, [](std::string* out) {
                       *out = "relayhost";
                       return Error();
                     });
  EXPECT_TRUE(created.ok()) << created.text();
  // Every dial returns a fresh FakeConn on the same server, with the greeting queued as it is
  // made.
  client->SetDialer([server](const Settings&, net::Deadline, std::unique_ptr<net::Conn>* out) {
    *out = std::make_unique<FakeConn>(server);
    return Error();
  });
  // Left unset, the client keeps its own starter.
  if (setup.tls_starter) client->SetTlsStarter(setup.tls_starter);
  message->failure = setup.content_failure;
  return client->DialAndSend(*message);
}

// What each send with the default script puts on the wire from NOOP to DATA. MAIL carries
// BODY=8BITMIME and SMTPUTF8 because the default EHLO reply offers both, and each of the message's
// three recipients gets its own RCPT.
const std::vector<std::string> kTransaction = {
    "NOOP",
    "MAIL FROM:<from@example.com> BODY=8BITMIME SMTPUTF8",
    "RCPT TO:<to@example.com>",
    "RCPT TO:<cc@example.com>",
    "RCPT TO:<bcc@example.com>",
    "DATA",
};

// Takes `a` by value, so calls can nest on temporaries and each result is a new list.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SessionTest, SuccessfulSessionOnTheWire) {
  FakeServer server;
  FakeMessage message;
  // The content tests the DATA encoding: a leading dot is doubled (".leading dot" becomes
  // "..leading dot", "..two" becomes "...two"), a bare LF becomes CR LF, and the unterminated last
  // line gets CR LF before the ".\r\n" terminator.
  message.content = "Subject: dots\r\n\r\n.leading dot\nbare lf\r\n..two\r\nno end";
  ASSERT_TRUE(RunSession(Scenario{}, &server, &message).ok());
  // After DATA come the transaction's closing NOOP and RSET, then QUIT; there is no AUTH since
  // none is configured.
  EXPECT_EQ(server.commands,
            Concat(Concat({"EHLO relayhost"}, kTransaction), {"NOOP", "RSET", "QUIT"}));
  EXPECT_EQ(server.data,
            "Subject: dots\r\n\r\n..leading dot\r\nbare lf\r\n...two\r\nno end\r\n.\r\n");
  EXPECT_TRUE(server.closed);
}

// The message is written for the connection's preferred write size, and the
// DATA stream's own buffer stays under it: text goes out in writes of half
// that size at most (but the last, with the end-of-data line).
TEST(SessionTest, MessageWrittenForTheConnectionsWriteSize) {
  // 0 plays a connection that states no size, for which the expected buffer is 64 KiB; 32 KiB
  // gives a 16 KiB buffer.
  for (size_t preferred : {size_t{0}, size_t{32 * 1024}}) {
    SCOPED_TRACE(preferred);
    FakeServer server;
    server.preferred_write = preferred;
    FakeMessage message;
    message.content = "Subject: long\r\n\r\n";
    // The content is 17 + 10000 × 14 = 140017 bytes with no dots to double. With 16384-byte
    // buffers that is eight full writes and a last one of 8945 + 3 = 8948 bytes carrying ".\r\n";
    // with 64 KiB it is two full writes and the same last one.
    for (int i = 0; i < 10000; ++i) message.content += "line of text\r\n";
    ASSERT_TRUE(RunSession(Scenario{}, &server, &message).ok());
    EXPECT_EQ(message.seen_preferred_write, preferred);
    EXPECT_EQ(server.data, message.content + ".\r\n");
    const size_t buffer = preferred == 0 ? 64 * 1024 : preferred / 2;
    std::vector<size_t> data_writes;  // those over a command's size
    for (size_t n : server.writes) {
      // Every command line here is under 100 bytes, so the larger writes are the DATA stream's.
      if (n > 100) data_writes.push_back(n);
    }
    ASSERT_FALSE(data_writes.empty());
    for (size_t i = 0; i + 1 < data_writes.size(); ++i) EXPECT_EQ(data_writes[i], buffer);
    EXPECT_LE(data_writes.back(), buffer + 3);
  }
}

TEST(SessionTest, LoginExchangeOnTheWire) {
  FakeServer server;
  FakeMessage message;
  Scenario setup;
  setup.mechanism = Mechanism::kLogin;  // "localhost": allowed in clear
  ASSERT_TRUE(RunSession(setup, &server, &message).ok());
  // The user and the secret go out as two lines after AUTH LOGIN, one for each scripted challenge.
  EXPECT_EQ(server.commands,
            Concat(Concat({"EHLO relayhost", "AUTH LOGIN", "dXNlcg==", "cGFzcw=="}, kTransaction),
                   {"NOOP", "RSET", "QUIT"}));
}

// A handshake that changes nothing on the wire: what STARTTLS does to the
// session shows, not what TLS does to the bytes.
class ClearTls : public net::Conn {
 public:
  // Owns the plain connection and forwards every call to it.
  explicit ClearTls(std::unique_ptr<net::Conn> plain) : plain_(std::move(plain)) {}
  Error Read(char* buffer, size_t size, size_t* got) override {
    return plain_->Read(buffer, size, got);
  }
  Error Write(std::string_view data) override { return plain_->Write(data); }
  Error SetDeadline(net::Deadline d) override { return plain_->SetDeadline(d); }
  net::Deadline deadline() const override { return plain_->deadline(); }
  void Close() override { plain_->Close(); }

 private:
  std::unique_ptr<net::Conn> plain_;
};

TEST(SessionTest, StartTls) {
  struct Case {
    const char* name;
    bool handshake_fails;
    std::string error;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      // The 554 came in clear right behind the 220 (RFC 3207 6): it must be
      // dropped, not taken as the answer to the second EHLO. LOGIN to a
      // remote host runs only because the connection now counts as
      // encrypted.
      {"handshake done", false, "",
       Concat(Concat({"EHLO relayhost", "STARTTLS", "EHLO relayhost", "AUTH LOGIN",
                      "dXNlcg==", "cGFzcw=="},
                     kTransaction),
              {"NOOP", "RSET", "QUIT"})},
      {"handshake failed",
       true,
       "dial failed: tls: handshake failure",
       {"EHLO relayhost", "STARTTLS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    FakeMessage message;
    Scenario setup;
    setup.host = "smtp.example.com";
    setup.policy = TlsPolicy::kMandatory;
    setup.mechanism = Mechanism::kLogin;
    // The first EHLO offers STARTTLS and the second, after the handshake, AUTH LOGIN. The 220 and
    // the 554 come in one answer, so both are already queued on the client side when the handshake
    // starts.
    setup.script = {{"EHLO",
                     {"250-fake.example\r\n250-STARTTLS\r\n250 8BITMIME",
                      "250-fake.example\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 AUTH LOGIN"}},
                    {"STARTTLS", {"220 2.0.0 ready\r\n554 5.7.0 injected in clear"}}};
    std::vector<std::string> names;
    setup.tls_starter = [&](std::unique_ptr<net::Conn> plain, const std::string& name,
                            std::unique_ptr<net::Conn>* out) {
      names.push_back(name);
      // A failing starter closes the plain connection itself, and since FakeConn refuses writes
      // once closed, no QUIT reaches the server.
      if (c.handshake_fails) {
        plain->Close();
        return Error::Fail("tls: handshake failure");
      }
      *out = std::make_unique<ClearTls>(std::move(plain));
      return Error();
    };
    Error err = RunSession(setup, &server, &message);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(server.commands, c.commands);
    // The name passed is the host dialled, not the greeting's fake.example.
    EXPECT_EQ(names, std::vector<std::string>{"smtp.example.com"});
    EXPECT_TRUE(server.closed);
  }
}

TEST(SessionTest, FailureTable) {
  const std::vector<std::string> kEhlo = {"EHLO relayhost"};
  const std::string kXoauthLine =
      "AUTH XOAUTH2 dXNlcj11c2VyAWF1dGg9QmVhcmVyIHBhc3MBAQ==";  // user=user^Aauth=Bearer pass^A^A
  // Each case changes one thing in the default scenario. It pins the error text, the commands
  // seen, whether end of data arrived, and that the connection ended closed. Errors from opening
  // carry "dial failed: " and errors from sending carry "send failed: "; a closing step that also
  // fails is appended after ", ".
  struct Case {
    const char* name;
    Scenario setup;
    std::string error;
    std::vector<std::string> commands;
    bool data_ended;
  };
  const Case cases[] = {
      {"greeting refused",
       With([](Scenario& s) { s.greeting = "554 5.3.2 busy"; }),
       "dial failed: 554 5.3.2 busy",
       {},
       false},
      {"no greeting",
       With([](Scenario& s) { s.greeting = ""; }),
       "dial failed: read fake: i/o timeout",
       {},
       false},
      {"EHLO refused, HELO accepted",
       With([](Scenario& s) {
         // The session falls back to HELO, and MAIL FROM then goes out without BODY or SMTPUTF8,
         // since HELO brings no extensions.
         s.script = {{"EHLO", {"502 5.5.1 no EHLO"}}};
       }),
       "",
       {"EHLO relayhost", "HELO relayhost", "NOOP", "MAIL FROM:<from@example.com>",
        "RCPT TO:<to@example.com>", "RCPT TO:<cc@example.com>", "RCPT TO:<bcc@example.com>", "DATA",
        "NOOP", "RSET", "QUIT"},
       true},
      {"EHLO and HELO refused",
       With([](Scenario& s) {
         s.script = {{"EHLO", {"502 5.5.1 no EHLO"}}, {"HELO", {"501 5.5.4 no HELO"}}};
       }),
       "dial failed: 501 5.5.4 no HELO",
       {"EHLO relayhost", "HELO relayhost"},
       false},
      {"STARTTLS mandatory but missing",
       With([](Scenario& s) { s.policy = TlsPolicy::kMandatory; }),
       "dial failed: STARTTLS mode set to: \"TLSMandatory\", but target host does not "
       "support STARTTLS",
       kEhlo, false},
      {"AUTH not offered", With([](Scenario& s) {
         s.mechanism = Mechanism::kLogin;
         // This reply lacks AUTH altogether, while the next two offer AUTH without the chosen
         // mechanism. All three stop after EHLO with no QUIT.
         s.script = {{"EHLO", {"250-fake\r\n250 8BITMIME"}}};
       }),
       "dial failed: server does not support SMTP AUTH", kEhlo, false},
      {"LOGIN not offered", With([](Scenario& s) {
         s.mechanism = Mechanism::kLogin;
         s.script = {{"EHLO", {"250-fake\r\n250 AUTH PLAIN XOAUTH2"}}};
       }),
       "dial failed: server does not support SMTP AUTH type: LOGIN", kEhlo, false},
      {"XOAUTH2 not offered", With([](Scenario& s) {
         s.mechanism = Mechanism::kXOAuth2;
         s.script = {{"EHLO", {"250-fake\r\n250 AUTH PLAIN LOGIN"}}};
       }),
       "dial failed: server does not support SMTP AUTH type: XOAUTH2", kEhlo, false},
      {"LOGIN in clear to a remote host",
       With([](Scenario& s) {
         // A remote host without TLS stops LOGIN before any AUTH line, yet QUIT is still sent; the
         // next case shows a refused QUIT appended to the error.
         s.host = "smtp.example.com";
         s.mechanism = Mechanism::kLogin;
       }),
       "dial failed: SMTP AUTH failed: unencrypted connection",
       {"EHLO relayhost", "QUIT"},
       false},
      {"LOGIN in clear and QUIT refused",
       With([](Scenario& s) {
         s.host = "smtp.example.com";
         s.mechanism = Mechanism::kLogin;
         s.script = {{"QUIT", {"500 5.5.2 what"}}};
       }),
       "dial failed: SMTP AUTH failed: unencrypted connection, 500 5.5.2 what",
       {"EHLO relayhost", "QUIT"},
       false},
      {"LOGIN refused after the password",
       With([](Scenario& s) {
         s.mechanism = Mechanism::kLogin;
         // The second AUTH+ entry answers the secret, so the refusal comes after both lines. The
         // client then sends "*", which gets the default 501, before QUIT.
         s.script = {{"AUTH+", {"334 UGFzc3dvcmQ6", "535 5.7.8 bad credentials"}}};
       }),
       "dial failed: SMTP AUTH failed: 535 5.7.8 bad credentials",
       {"EHLO relayhost", "AUTH LOGIN", "dXNlcg==", "cGFzcw==", "*", "QUIT"},
       false},
      {"LOGIN third challenge",
       With([](Scenario& s) {
         s.mechanism = Mechanism::kLogin;
         // The second 334 keeps the exchange open, so the "*" after it is taken as another AUTH
         // response and answered again by the repeating last entry. The error shows that
         // challenge's text as the client decodes it.
         s.script = {{"AUTH+", {"334 UGFzc3dvcmQ6", "334 QWdhaW4/"}}};
       }),
       "dial failed: SMTP AUTH failed: unexpected server response: Again?",
       {"EHLO relayhost", "AUTH LOGIN", "dXNlcg==", "cGFzcw==", "*", "QUIT"},
       false},
      {"challenge not Base64",
       With([](Scenario& s) {
         s.mechanism = Mechanism::kLogin;
         // The challenge fails Base64 decoding at its first byte, so the client cancels with "*"
         // without answering it.
         s.script = {{"AUTH", {"334 ***"}}};
       }),
       "dial failed: SMTP AUTH failed: illegal base64 data at input byte 0",
       {"EHLO relayhost", "AUTH LOGIN", "*", "QUIT"},
       false},
      {"XOAUTH2 challenge gets an empty line and no star",
       With([](Scenario& s) {
         // XOAUTH2 sends its initial response on the AUTH line itself; a 334 then gets an empty
         // line instead of "*", answered from AUTH+.
         s.mechanism = Mechanism::kXOAuth2;
         s.script = {{"AUTH", {"334 eyJzdGF0dXMiOiI0MDEifQ=="}},
                     {"AUTH+", {"535 5.7.8 token expired"}}};
       }),
       "dial failed: SMTP AUTH failed: 535 5.7.8 token expired",
       {"EHLO relayhost", kXoauthLine, "", "QUIT"},
       false},
      {"XOAUTH2 refused at once",
       With([](Scenario& s) {
         s.mechanism = Mechanism::kXOAuth2;
         s.script = {{"AUTH", {"535 5.7.8 no"}}};
       }),
       "dial failed: SMTP AUTH failed: 535 5.7.8 no",
       {"EHLO relayhost", kXoauthLine, "QUIT"},
       false},
      {"NOOP refused",
       With([](Scenario& s) {
         // A refused NOOP ends the send before MAIL, with no RSET, but QUIT still follows.
         s.script = {{"NOOP", {"421 4.3.2 closing"}}};
       }),
       "send failed: checking SMTP connection: not connected to SMTP server",
       {"EHLO relayhost", "NOOP", "QUIT"},
       false},
      {"MAIL refused",
       With([](Scenario& s) {
         s.script = {{"MAIL", {"550 5.7.1 sender rejected"}}};
       }),
       "send failed: sending SMTP MAIL FROM command: 550 5.7.1 sender rejected",
       {"EHLO relayhost", "NOOP", kTransaction[1], "RSET", "QUIT"},
       false},
      {"MAIL and RSET refused",
       With([](Scenario& s) {
         // A multi-line reply joins its lines with LF and keeps the code only once; the refused
         // RSET that follows is appended after ", ".
         s.script = {{"MAIL", {"550-5.7.1 sender\r\n550 5.7.1 rejected"}},
                     {"RSET", {"421 4.3.0 gone"}}};
       }),
       "send failed: sending SMTP MAIL FROM command: 550 5.7.1 sender\n5.7.1 rejected, "
       "421 4.3.0 gone",
       {"EHLO relayhost", "NOOP", kTransaction[1], "RSET", "QUIT"},
       false},
      {"one of three recipients refused",
       With([](Scenario& s) {
         s.script = {{"RCPT", {"250 ok", "550 5.1.1 no such user", "251 will forward"}}};
       }),
       "send failed: sending SMTP RCPT TO command: 550 5.1.1 no such user, affected "
       "recipient(s): cc@example.com",
       {"EHLO relayhost", "NOOP", kTransaction[1], kTransaction[2], kTransaction[3],
        kTransaction[4], "RSET", "QUIT"},
       false},
      {"two of three recipients refused",
       With([](Scenario& s) {
         s.script = {{"RCPT", {"550 5.1.1 no a", "250 ok", "553 5.1.3 bad c"}}};
       }),
       "send failed: sending SMTP RCPT TO command: 550 5.1.1 no a, 553 5.1.3 bad c, affected "
       "recipient(s): to@example.com, bcc@example.com",
       {"EHLO relayhost", "NOOP", kTransaction[1], kTransaction[2], kTransaction[3],
        kTransaction[4], "RSET", "QUIT"},
       false},
      {"DATA refused", With([](Scenario& s) {
         s.script = {{"DATA", {"554 5.5.1 no"}}};
       }),
       "send failed: sending SMTP DATA command: 554 5.5.1 no",
       Concat(kEhlo, Concat(kTransaction, {"QUIT"})), false},
      {"end of data refused", With([](Scenario& s) {
         // The end of data reached the server before being refused, and the ID is named because
         // content was written.
         s.script = {{".", {"554 5.7.1 spam"}}};
       }),
       "send failed: closing SMTP DATA writer: 554 5.7.1 spam, affected message ID: <id@fake>",
       Concat(kEhlo, Concat(kTransaction, {"QUIT"})), true},
      {"content failure hangs up without end of data or QUIT", With([](Scenario& s) {
         // The content fails after all its bytes are written. The session hangs up without end of
         // data, RSET or QUIT, yet closed is still set.
         s.content_failure = Error::Fail("bodyWriter function: open /gone.pdf: no such file");
       }),
       "send failed: sending message content: bodyWriter function: open /gone.pdf: no such "
       "file, affected message ID: <id@fake>",
       Concat(kEhlo, kTransaction), false},
      {"NOOP after the message refused", With([](Scenario& s) {
         // The first entry passes the opening NOOP and the second refuses the one after the
         // message. This is reported as a RESET failure, and RSET itself is never sent.
         s.script = {{"NOOP", {"250 ok", "421 4.4.2 timeout"}}};
       }),
       "send failed: sending SMTP RESET command: not connected to SMTP server, affected "
       "message ID: <id@fake>",
       Concat(kEhlo, Concat(kTransaction, {"NOOP", "QUIT"})), true},
      {"RSET after the message refused", With([](Scenario& s) {
         s.script = {{"RSET", {"500 5.5.1 no"}}};
       }),
       "send failed: sending SMTP RESET command: failed to send RSET to SMTP client: 500 5.5.1 "
       "no, affected message ID: <id@fake>",
       Concat(kEhlo, Concat(kTransaction, {"NOOP", "RSET", "QUIT"})), true},
      {"QUIT not answered with 221", With([](Scenario& s) {
         // A QUIT answered with anything but 221 fails the run even though the message was
         // accepted.
         s.script = {{"QUIT", {"250 not bye"}}};
       }),
       "failed to close connection: failed to close SMTP client: 250 not bye",
       Concat(kEhlo, Concat(kTransaction, {"NOOP", "RSET", "QUIT"})), true},
  };
  // A fresh server and message per case keep reply counts and recorded commands from carrying over
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    FakeMessage message;
    Error err = RunSession(c.setup, &server, &message);
    EXPECT_EQ(err.text(), c.error);
    // An empty expected text stands for success.
    EXPECT_EQ(err.failed(), !c.error.empty());
    EXPECT_EQ(server.commands, c.commands);
    EXPECT_EQ(server.data_ended, c.data_ended);
    EXPECT_TRUE(server.closed);
  }
}

// Addresses held unquoted go out as paths: a local part that is no
// Dot-string in quotes, so that nothing in it ends the path or adds a
// parameter; one that no path can carry is never sent.
TEST(SessionTest, EnvelopePathsOnTheWire) {
  struct Case {
    std::string name;
    std::string sender;
    std::vector<std::string> recipients;
    std::vector<std::string> rcpt_replies;
    std::string error;
    std::vector<std::string> commands;
  };
  // The local part runs to the last "@". In the second case that is everything before
  // "@victim.test", which goes out quoted; a space forces quotes too, while a dot and "+" do not.
  // A control character leaves no path at all and the address is refused with its text escaped. A
  // refused sender ends the send before any RCPT, while a refused recipient is listed and the
  // others are still sent.
  const Case cases[] = {
      {"ordinary addresses unchanged",
       "from@example.com",
       {"first.last+x@example.org"},
       {},
       "",
       {"EHLO relayhost", "NOOP", "MAIL FROM:<from@example.com> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<first.last+x@example.org>", "DATA", "NOOP", "RSET", "QUIT"}},
      {"parameters hidden in the sender stay in the path",
       "x@evil.test> RET=FULL ENVID=z@victim.test",
       {"to@example.com"},
       {},
       "",
       {"EHLO relayhost", "NOOP",
        "MAIL FROM:<\"x@evil.test> RET=FULL ENVID=z\"@victim.test> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<to@example.com>", "DATA", "NOOP", "RSET", "QUIT"}},
      {"parameters hidden in recipients stay in the path",
       "from@example.com",
       {"a@evil.test> ORCPT=rfc822;b@victim.test", "ana maria@x.test"},
       {},
       "",
       {"EHLO relayhost", "NOOP", "MAIL FROM:<from@example.com> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<\"a@evil.test> ORCPT=rfc822;b\"@victim.test>", "RCPT TO:<\"ana maria\"@x.test>",
        "DATA", "NOOP", "RSET", "QUIT"}},
      {"a refused quoted recipient is named as its path",
       "from@example.com",
       {"ana maria@x.test", "to@example.com"},
       {"553 5.1.3 bad path", "250 ok"},
       "send failed: sending SMTP RCPT TO command: 553 5.1.3 bad path, affected recipient(s): "
       "\"ana maria\"@x.test",
       {"EHLO relayhost", "NOOP", "MAIL FROM:<from@example.com> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<\"ana maria\"@x.test>", "RCPT TO:<to@example.com>", "RSET", "QUIT"}},
      {"a sender without a path is never sent",
       "a\tb@x.test",
       {"to@example.com"},
       {},
       "send failed: sending SMTP MAIL FROM command: smtp: control character in local part in "
       "envelope address \"a\\tb@x.test\"",
       {"EHLO relayhost", "NOOP", "QUIT"}},
      {"a recipient without a path is refused unsent, the others tried",
       "from@example.com",
       {"a\r\nRSET@x.test", "to@example.com"},
       {},
       "send failed: sending SMTP RCPT TO command: smtp: control character in local part in "
       "envelope address \"a\\r\\nRSET@x.test\", affected recipient(s): "
       "\"a\\r\\nRSET@x.test\"",
       {"EHLO relayhost", "NOOP", "MAIL FROM:<from@example.com> BODY=8BITMIME SMTPUTF8",
        "RCPT TO:<to@example.com>", "RSET", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    FakeMessage message;
    message.sender = c.sender;
    message.recipients = c.recipients;
    Scenario setup;
    // An empty rcpt_replies keeps the default RCPT answer of 250.
    if (!c.rcpt_replies.empty()) setup.script = {{"RCPT", c.rcpt_replies}};
    Error err = RunSession(setup, &server, &message);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(server.commands, c.commands);
  }
}

// What a server writes reaches the run log and a terminal: its controls
// arrive as escapes, and its volume is cut.
TEST(SessionTest, HostileRepliesReachTheErrorAsText) {
  // 1000 lines of 100 bytes: 100999 bytes of text with the LFs between,
  // of which the first 8192 are shown: 81 lines and their LFs make 8181,
  // then 11 bytes of the 82nd.
  std::string flood;
  std::string flood_shown;
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) flood += "\r\n";
    flood += (i < 999 ? "552-" : "552 ") + std::string(100, 'f');
  }
  for (int i = 0; i < 81; ++i) flood_shown += std::string(100, 'f') + "\n";
  // The cut count is the remainder: 100999 − 8192 = 92807 bytes.
  flood_shown += std::string(11, 'f') + "[... 92807 bytes cut]";

  struct Case {
    const char* name;
    Scenario setup;
    std::string error;
  };
  const Case cases[] = {
      {"greeting clears the screen and sets the title",
       With([](Scenario& s) { s.greeting = "554 \x1b[2J\x1b]0;owned\x07 busy"; }),
       "dial failed: 554 \\x1b[2J\\x1b]0;owned\\a busy"},
      {"greeting with C1 controls, as UTF-8 and as bare bytes", With([](Scenario& s) {
         s.greeting =
             "421 \xc2\x9b"
             "2J\x9b"
             "2J \xc2\x85next";
       }),
       "dial failed: 421 \\u009b2J\\x9b2J \\u0085next"},
      {"EHLO and HELO refused in several lines", With([](Scenario& s) {
         // A lone CR and DEL inside a line are escaped, while the break between the reply's two
         // lines becomes a plain LF.
         s.script = {{"EHLO", {"502 \x1b[8m"}},
                     {"HELO", {"501-5.5.4 bad\rname\x7f\r\n501 5.5.4 \xe2\x80\xaesdrawkcab"}}};
       }),
       "dial failed: 501 5.5.4 bad\\rname\\x7f\n5.5.4 \\u202esdrawkcab"},
      {"STARTTLS refused", With([](Scenario& s) {
         s.script = {{"EHLO", {"250-fake.example\r\n250 STARTTLS"}},
                     {"STARTTLS", {"454 4.7.0 \x1b[5mno TLS\x1b[0m"}}};
         // The starter fails if it is ever called, so an error carrying the 454 text shows the
         // refusal stopped the session before any handshake.
         s.tls_starter = [](std::unique_ptr<net::Conn>, const std::string&,
                            std::unique_ptr<net::Conn>*) { return Error::Fail("not reached"); };
       }),
       "dial failed: 454 4.7.0 \\x1b[5mno TLS\\x1b[0m"},
      {"AUTH refused", With([](Scenario& s) {
         s.mechanism = Mechanism::kXOAuth2;
         s.script = {{"AUTH", {"535 5.7.8\ttoken\x08\x08\x08\x08\x08 ok"}}};
       }),
       "dial failed: SMTP AUTH failed: 535 5.7.8\\ttoken\\b\\b\\b\\b\\b ok"},
      {"AUTH challenge that decodes to controls", With([](Scenario& s) {
         s.mechanism = Mechanism::kLogin;
         // The challenge is escaped after decoding, like any reply text.
         s.script = {{"AUTH+", {"334 UGFzc3dvcmQ6", "334 G1szMW1yZWQKbGluZcKb"}}};
       }),
       "dial failed: SMTP AUTH failed: unexpected server response: \\x1b[31mred\\nline\\u009b"},
      {"MAIL refused", With([](Scenario& s) {
         // The explicit length of 41 keeps the NUL byte and the "line" after it, where a C string
         // would end.
         s.script = {
             {"MAIL", {std::string("550 \x1b[1A\x1b[2K2026/12/18 00:00:00 fake\0line", 41)}}};
       }),
       "send failed: sending SMTP MAIL FROM command: 550 \\x1b[1A\\x1b[2K2026/12/18 00:00:00 "
       "fake\\x00line"},
      {"RCPT refused", With([](Scenario& s) {
         s.script = {{"RCPT", {"250 ok", "550 5.1.1 \x1b[31mno\x1b[0m", "553 \x0c\x0b"}}};
       }),
       "send failed: sending SMTP RCPT TO command: 550 5.1.1 \\x1b[31mno\\x1b[0m, 553 \\f\\v, "
       "affected recipient(s): cc@example.com, bcc@example.com"},
      {"DATA refused", With([](Scenario& s) {
         s.script = {{"DATA",
                      {"554 \x1b"
                       "c\x1b[3J"}}};
       }),
       "send failed: sending SMTP DATA command: 554 \\x1bc\\x1b[3J"},
      {"end of data refused with a flood", With([&](Scenario& s) {
         // The flood replaces the end-of-data answer, so the cut shows in the close error, with
         // the message ID after it.
         s.script = {{".", {flood}}};
       }),
       "send failed: closing SMTP DATA writer: 552 " + flood_shown +
           ", affected message ID: <id@fake>"},
      {"a line the reader refuses is quoted and cut", With([](Scenario& s) {
         // A code containing a letter fails parsing. The 4004-byte line is quoted with 2051 bytes
         // shown, the 4 of "5x0 " and 2047 escapes, and 1953 cut.
         s.script = {{"MAIL", {"5x0 " + std::string(4000, '\x1b')}}};
       }),
       "send failed: sending SMTP MAIL FROM command: invalid response code: \"5x0 " +
           [] {
             std::string s;
             for (int i = 0; i < 2047; ++i) s += "\\x1b";
             return s;
           }() +
           "\"[... 1953 bytes cut]"},
      // Ordinary replies keep their texts to the byte.
      {"ordinary multi-line refusal", With([](Scenario& s) {
         // Quotes, backslashes and UTF-8 letters pass through unescaped; only the second line's
         // code is dropped.
         s.script = {
             {"MAIL", {"550-5.7.1 \"Sender\" \\ not 'allowed'\r\n550 5.7.1 J\xc3\xa9r\xc3\xb4me"}}};
       }),
       "send failed: sending SMTP MAIL FROM command: 550 5.7.1 \"Sender\" \\ not 'allowed'\n"
       "5.7.1 J\xc3\xa9r\xc3\xb4me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    FakeMessage message;
    Error err = RunSession(c.setup, &server, &message);
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(SessionTest, SecretsStayOutOfErrors) {
  // Every refusal the exchange can meet, with the secret in both mechanisms.
  const std::vector<std::pair<std::string, std::vector<std::string>>> scripts[] = {
      {{"AUTH+", {"334 UGFzc3dvcmQ6", "535 5.7.8 bad"}}},
      {{"AUTH+", {"334 UGFzc3dvcmQ6", "334 UGFzc3dvcmQ6", "535 5.7.8 enough"}}},
      {{"AUTH", {"535 5.7.8 bad"}}},
      {{"AUTH", {"334 e30="}}, {"AUTH+", {"454 4.7.0 later"}}},
  };
  // Each script fails at a different step, and each runs under both mechanisms. The fragments
  // searched for are the configured secret, a prefix of the second line sent in
  // LoginExchangeOnTheWire, and a piece of kXoauthLine; none may appear in an error.
  for (Mechanism mechanism : {Mechanism::kLogin, Mechanism::kXOAuth2}) {
    for (const auto& script : scripts) {
      FakeServer server;
      FakeMessage message;
      Scenario setup;
      setup.mechanism = mechanism;
      setup.script = script;
      Error err = RunSession(setup, &server, &message);
      ASSERT_TRUE(err.failed());
      EXPECT_EQ(err.text().find("pass"), std::string::npos) << err.text();
      EXPECT_EQ(err.text().find("cGFzcw"), std::string::npos) << err.text();
      EXPECT_EQ(err.text().find("QmVhcmVyIHBhc3"), std::string::npos) << err.text();
    }
  }
}

}  // namespace
}  // namespace quillrelay::smtp
