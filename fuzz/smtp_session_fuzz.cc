// The whole SMTP session against a server that replays the fuzzer's bytes,
// in reads cut where the fuzzer says. Beyond "no crash": the session ends
// without reading in a loop once the bytes run out, it reports success only
// when the server's 250 to the end of data is there in the replayed
// stream, no control byte of the server's reaches the error text (the LF
// that joins a reply's lines aside) nor more of its text than the cap per
// reply, and the error text does not depend on the password or the token.
//
// That last one is checked by running the same server bytes twice, with
// secrets of the same lengths that differ in every byte: the two error texts
// must be equal. Looking for the secret in the text instead cries wolf,
// because the fuzzer learns the secret from that very comparison and sends
// it back, and a reply quoted in an error may carry it ("\x9c" before "cr3t"
// spells a secret's tail; a challenge's decoded text may hold it whole).
//
// Input: one flag byte (Flag below), one count n (taken modulo 16), n read
// sizes used in turn with the last one repeating (1 to 255; 0 means "as
// much as asked for"), one byte that sets after how many written bytes
// (times 8) the connection breaks (0: never), then the server's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codec/base64.h"
#include "fuzz_check.h"
#include "mail/enviar_correo.h"
#include "net/net.h"
#include "peer_text_check.h"
#include "request/datos_mail.h"
#include "smtp/client.h"
#include "smtp/outgoing_message.h"

namespace {

using quillrelay::Error;

constexpr char kUser[] = "user@example.com";

struct Secrets {
  std::string_view password;
  std::string_view token;
};
// Equal lengths, so that both runs write the same number of bytes and a
// broken connection cuts them at the same point; they differ at every
// position, so any piece of one that reaches a text shows.
constexpr Secrets kFirst = {"pw-Zq9!kS3cr3t", "ya29.Tk-7xQvLm0"};
constexpr Secrets kSecond = {"QX_mR8?jT4ds4u", "zb30-Ul_8yRwKn1"};
static_assert(kFirst.password.size() == kSecond.password.size());
static_assert(kFirst.token.size() == kSecond.token.size());

enum Flag : uint8_t {
  kTokenMode = 1 << 0,
  kImplicitTls = 1 << 1,   // password mode: Ssl
  kLogin = 1 << 2,         // password mode: Login
  kLocalhost = 1 << 3,     // LOGIN may then go unencrypted
  kEndIsTimeout = 1 << 4,  // after the bytes: an i/o time-out, not EOF
  kHandshakeFails = 1 << 5,
  kContentFails = 1 << 6,
  kOneRecipient = 1 << 7,
};

// What both ends of the in-memory connection saw.
struct Wire {
  std::string_view server;   // the replayed bytes
  std::vector<size_t> cuts;  // read sizes, used in turn
  size_t write_limit = 0;    // 0: writes never fail
  bool end_is_timeout = false;

  size_t delivered = 0;
  size_t reads = 0;
  size_t reads_after_end = 0;
  std::string written;      // everything the client sent
  size_t commands = 0;      // command lines, outside the message data
  bool in_content = false;  // between the message's start and "."
  size_t content_start = 0;
  bool data_ended = false;
  size_t commands_before_end_of_data = 0;
  // Bytes delivered when TLS started after STARTTLS (whatever the reader
  // held then is dropped), and the commands written up to then.
  bool starttls = false;
  size_t tls_delivered = 0;
  size_t tls_commands = 0;
  bool closed = false;
};

class FuzzConn : public quillrelay::net::Conn {
 public:
  explicit FuzzConn(Wire* wire) : wire_(wire) {}
  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    Wire& w = *wire_;
    ++w.reads;
    if (w.closed) return Error::Fail("read fuzz: use of closed network connection");
    if (w.delivered == w.server.size()) {
      ++w.reads_after_end;
      if (w.end_is_timeout) return Error::Fail("read fuzz: i/o timeout");
      return Error();
    }
    size_t n = std::min(size, w.server.size() - w.delivered);
    if (!w.cuts.empty()) {
      size_t cut = w.cuts[std::min(w.reads - 1, w.cuts.size() - 1)];
      if (cut != 0) n = std::min(n, cut);
    }
    std::copy_n(w.server.data() + w.delivered, n, buffer);
    w.delivered += n;
    *got = n;
    return Error();
  }
  Error Write(std::string_view data) override {
    Wire& w = *wire_;
    if (w.closed) return Error::Fail("write fuzz: use of closed network connection");
    if (w.write_limit != 0 && w.written.size() + data.size() > w.write_limit) {
      w.written.append(data.substr(0, w.write_limit - w.written.size()));
      return Error::Fail("write fuzz: broken pipe");
    }
    w.written.append(data);
    if (w.in_content) {
      // The data ends with the first CR LF "." CR LF after its start: the
      // writer doubles every other leading dot.
      std::string_view content = std::string_view(w.written).substr(w.content_start);
      if (content.size() >= 5 && content.substr(content.size() - 5) == "\r\n.\r\n") {
        Check(content.find("\r\n.\r\n") == content.size() - 5);
        w.in_content = false;
        w.data_ended = true;
        w.commands_before_end_of_data = w.commands;
      }
      return Error();
    }
    // Outside the data every write is exactly one line.
    Check(data.size() >= 2 && data.substr(data.size() - 2) == "\r\n");
    Check(data.find_first_of("\r\n") == data.size() - 2);
    ++w.commands;
    return Error();
  }
  Error SetDeadline(quillrelay::net::Deadline) override {
    return wire_->closed ? Error::Fail("set deadline fuzz: closed") : Error();
  }
  quillrelay::net::Deadline deadline() const override { return quillrelay::net::kNoDeadline; }
  void Close() override { wire_->closed = true; }

 private:
  Wire* wire_;
};

// Stands in for the handshake: the same bytes go on in the clear.
class PassThroughTls : public quillrelay::net::Conn {
 public:
  explicit PassThroughTls(std::unique_ptr<Conn> plain) : plain_(std::move(plain)) {}
  Error Read(char* buffer, size_t size, size_t* got) override {
    return plain_->Read(buffer, size, got);
  }
  Error Write(std::string_view data) override { return plain_->Write(data); }
  Error SetDeadline(quillrelay::net::Deadline d) override { return plain_->SetDeadline(d); }
  quillrelay::net::Deadline deadline() const override { return plain_->deadline(); }
  void Close() override { plain_->Close(); }

 private:
  std::unique_ptr<Conn> plain_;
};

class FuzzMessage : public quillrelay::smtp::OutgoingMessage {
 public:
  FuzzMessage(Wire* wire, bool fails, bool one_recipient)
      : wire_(wire), fails_(fails), one_recipient_(one_recipient) {}
  std::string EnvelopeSender() const override { return kUser; }
  std::vector<std::string> EnvelopeRecipients() const override {
    if (one_recipient_) return {"to@example.com"};
    return {"to@example.com", "cc@example.net", "bcc@example.org"};
  }
  Error WriteTo(quillrelay::ByteSink& out, int64_t* written) override {
    started_ = true;
    wire_->in_content = true;
    wire_->content_start = wire_->written.size();
    constexpr std::string_view kContent = "Subject: fuzz\r\n\r\n.leading dot\r\nbody\r\n";
    *written = 0;
    if (fails_) {
      if (Error err = out.Write(kContent.substr(0, 20)); err.failed()) return err;
      *written = 20;
      return Error::Fail("read attachment: input/output error");
    }
    if (Error err = out.Write(kContent); err.failed()) return err;
    *written = static_cast<int64_t>(kContent.size());
    return Error();
  }
  std::string MessageId() const override { return started_ ? "<fuzz@example.com>" : ""; }

 private:
  Wire* wire_;
  bool fails_;
  bool one_recipient_;
  bool started_ = false;
};

// The replies as a line reader takes them off the stream, framed here
// independently of the client: lines end at LF (a CR before it dropped), a
// reply ends at a line whose code is followed by a space or nothing. A line
// that cannot stand in a reply (empty, short, a bad code or separator, a
// code differing from the reply's first line, the 1001st line) ends that
// reply as a failure, "", and reading goes on with the next line, as the
// client's reader does; an overlong line stops reading for good. One entry
// per reply, the code of its last line.
std::vector<std::string> FrameReplies(std::string_view stream) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> replies;
  std::string code;
  size_t lines = 0;
  for (;;) {
    size_t lf = stream.find('\n');
    if (lf == std::string_view::npos) break;
    std::string_view line = stream.substr(0, lf);
    stream.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 4096) break;
    const bool well_formed = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' &&
                             digit(line[1]) && digit(line[2]) &&
                             (line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (!well_formed || (lines > 0 && line.substr(0, 3) != code) || lines == 1000) {
      replies.emplace_back();
      lines = 0;
      continue;
    }
    code = line.substr(0, 3);
    ++lines;
    if (line.size() == 3 || line[3] == ' ') {
      replies.push_back(code);
      lines = 0;
    }
  }
  return replies;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// One session over the fuzzer's bytes with `secrets`; checks what holds
// within a run and returns the error text ("" on success).
std::string RunSession(const uint8_t* data, size_t size, const Secrets& secrets) {
  namespace smtp = quillrelay::smtp;
  const uint8_t flags = data[0];
  const size_t ncuts = data[1] % 16;
  Wire wire;
  for (size_t i = 0; i < ncuts; ++i) wire.cuts.push_back(data[2 + i]);
  wire.write_limit = static_cast<size_t>(data[2 + ncuts]) * 8;
  wire.server = std::string_view(reinterpret_cast<const char*>(data) + 3 + ncuts, size - 3 - ncuts);
  wire.end_is_timeout = flags & kEndIsTimeout;
  const bool token_mode = flags & kTokenMode;

  quillrelay::DatosMail request;
  request.Server = flags & kLocalhost ? "localhost" : "smtp.example.com";
  request.Port = 587;
  request.User = kUser;
  if (token_mode) {
    request.OauthUUID = "5f0c9a7e-uuid";
    request.AccessToken = std::string(secrets.token);
  } else {
    request.Pass = std::string(secrets.password);
    request.Ssl = flags & kImplicitTls;
    request.Login = flags & kLogin;
  }
  std::unique_ptr<smtp::Client> client;
  Error created = quillrelay::mail::NewSmtpClientForRequest(request, &client, [](std::string* out) {
    *out = "client.example.com";
    return Error();
  });
  Check(created.ok());
  client->SetDialer([&wire](const smtp::Settings&, quillrelay::net::Deadline,
                            std::unique_ptr<quillrelay::net::Conn>* out) {
    *out = std::make_unique<FuzzConn>(&wire);
    return Error();
  });
  const bool handshake_fails = flags & kHandshakeFails;
  client->SetTlsStarter([&wire, handshake_fails](std::unique_ptr<quillrelay::net::Conn> plain,
                                                 const std::string&,
                                                 std::unique_ptr<quillrelay::net::Conn>* out) {
    if (wire.commands > 0) {
      wire.starttls = true;
      wire.tls_delivered = wire.delivered;
      wire.tls_commands = wire.commands;
    }
    if (handshake_fails) {
      plain->Close();
      return Error::Fail("tls: handshake failure");
    }
    *out = std::make_unique<PassThroughTls>(std::move(plain));
    return Error();
  });

  FuzzMessage message(&wire, flags & kContentFails, flags & kOneRecipient);
  Error err = client->DialAndSend(message);

  // It ended, and without reading on and on past the last byte: after the
  // end each remaining step (RCPT per recipient, RSET, "*", QUIT) reads at
  // most once.
  Check(wire.reads_after_end <= 8);
  Check(wire.reads <= wire.server.size() + 8);
  size_t lines = static_cast<size_t>(std::count(wire.server.begin(), wire.server.end(), '\n'));
  Check(wire.commands <= lines + 8);

  if (err.ok()) {
    // Success: the data went out whole, and in the server's stream, one
    // reply per command, the answer to the end of data is a 250, right
    // after the 354 to DATA, followed by the NOOP, RSET and QUIT answers.
    Check(wire.data_ended && !(flags & kContentFails));
    std::string_view segment = wire.server;
    size_t index = wire.commands_before_end_of_data + 1;  // the greeting first
    if (wire.starttls) {
      segment.remove_prefix(wire.tls_delivered);
      index = wire.commands_before_end_of_data - wire.tls_commands;
    }
    std::vector<std::string> codes = FrameReplies(segment);
    Check(index >= 1 && codes.size() > index + 3);
    Check(codes[index - 1] == "354" && codes[index] == "250");
    Check(codes[index + 1] == "250" && codes[index + 2] == "250" && codes[index + 3] == "221");
    Check(wire.commands == wire.commands_before_end_of_data + 3);
  } else {
    Check(!err.text().empty());
    // Our own texts hold no control either, so any would be the server's.
    CheckNoControls(err.text(), true);
    // At most four replies meet in one text (three refused recipients and
    // the RSET), each cut at the cap, around texts of our own.
    Check(err.text().size() <= 4 * (quillrelay::kMaxShownPeerText + 64) + 512);
  }

  // The password goes on the wire only for LOGIN, and only encrypted or to
  // this machine.
  const std::string login_password = quillrelay::codec::Base64Encode(secrets.password);
  if (Contains(wire.written, login_password)) {
    Check(!token_mode && (flags & kLogin));
    Check(wire.starttls || (flags & kImplicitTls) || (flags & kLocalhost));
  }
  return err.ok() ? std::string() : err.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size < 3 + static_cast<size_t>(data[1] % 16)) return 0;
  // Whatever the server sends, the outcome must not depend on the secrets:
  // a text that differs between the runs carries (part of) one of them.
  Check(RunSession(data, size, kFirst) == RunSession(data, size, kSecond));
  return 0;
}
