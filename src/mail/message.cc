#include "mail/message.h"

#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/version.h"
#include "codec/base64_stream.h"
#include "codec/encoded_word.h"
#include "codec/quoted_printable.h"
#include "mail/header_format.h"
#include "mail/wire_writer.h"
#include "os/host_name.h"
#include "os/random.h"
#include "os/registered_media_types.h"
#include "smtp/data_writer.h"
#include "smtp/envelope_path.h"

namespace quillrelay::mail {
namespace {

constexpr char kIdentification[] = "quillrelay/" QUILLRELAY_VERSION;
// Stands in for the host name in the Message-ID when the system gives none.
constexpr char kPlaceholderHost[] = "localhost.localdomain";
constexpr char kCharset[] = "UTF-8";

std::string HexBoundary(const unsigned char* bytes, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kLowerHexDigits[bytes[i] >> 4]);
    out.push_back(kLowerHexDigits[bytes[i] & 15]);
  }
  return out;
}

// One address text as a mailbox that can go out: parsed, with a path for
// the envelope (RFC 5321 4.1.2) and an address that a header line holds.
// The parser lets through what a Quoted-string of RFC 5322 may carry, a tab
// in a quoted local part for one, which no SMTP path can: such a mailbox is
// refused here, before anything is sent.
Error ParseSendable(std::string_view text, Mailbox* out) {
  Mailbox m;
  if (Error err = ParseAddressFor(text, &m); err.failed()) return err;
  std::string path;
  Error reason = smtp::EnvelopePath(m.address, &path);
  if (reason.ok() && !AddressFitsHeaderLine(m.address)) {
    reason = Error::Fail("mail: address too long for a header line");
  }
  if (reason.failed()) return AddressError(text, reason);
  *out = std::move(m);
  return Error();
}

}  // namespace

// --- PlatformEnvironment

os::LocalTime PlatformEnvironment::Now() { return os::Now(); }

Error PlatformEnvironment::Random(unsigned char* out, size_t size) {
  return os::SecureRandom(out, size);
}

Error PlatformEnvironment::HostName(std::string* out) { return os::HostName(out); }

Error PlatformEnvironment::StatFile(const std::string& path) { return os::StatFile(path); }

Error PlatformEnvironment::OpenRead(const std::string& path, std::unique_ptr<os::File>* out) {
  return os::OpenRead(path, out);
}

const MediaTypeTable& PlatformEnvironment::MediaTypes() {
  if (!media_types_) {
    media_types_ = std::make_unique<MediaTypeTable>();
    media_types_->LookUpRegisteredWith(&os::RegisteredMediaTypes);
  }
  return *media_types_;
}

PlatformEnvironment& PlatformEnvironment::Default() {
  static PlatformEnvironment env;
  return env;
}

// --- Message: composition

Message::Message(MailEnvironment& env) : env_(env) {}

Error Message::SetFrom(std::string_view text) {
  Mailbox m;
  if (Error err = ParseSendable(text, &m); err.failed()) return err;
  from_ = {std::move(m)};
  return Error();
}

Error Message::SetTo(std::string_view text) {
  Mailbox m;
  if (Error err = ParseSendable(text, &m); err.failed()) return err;
  to_ = {std::move(m)};
  return Error();
}

Error Message::AddCc(std::string_view text) {
  Mailbox m;
  if (Error err = ParseSendable(text, &m); err.failed()) return err;
  cc_.push_back(std::move(m));
  return Error();
}

Error Message::AddBcc(std::string_view text) {
  Mailbox m;
  if (Error err = ParseSendable(text, &m); err.failed()) return err;
  bcc_.push_back(std::move(m));
  return Error();
}

void Message::SetSubject(std::string_view subject) {
  std::string value = codec::EncodeHeaderText(codec::WordEncoding::kQ, kCharset, subject);
  // Folding breaks lines only at blanks: a word too long for any line is
  // written as encoded words instead (RFC 2047 allows them for ASCII too),
  // and the whole subject with it, since the blank between an encoded word
  // and the next one is not part of the text (RFC 2047 6.2).
  if (!FitsFoldedLines(value)) {
    value = codec::EncodeWords(codec::WordEncoding::kQ, kCharset, subject);
  }
  headers_["Subject"] = {std::move(value)};
}

void Message::SetBody(std::string_view content_type, std::string body) {
  body_type_ = std::string(content_type);
  body_ = std::move(body);
}

void Message::AttachFile(const std::string& path) {
  if (env_.StatFile(path).failed()) return;
  attachments_.push_back({AttachmentName(path), path});
}

std::string Message::EnvelopeSender() const {
  return from_.empty() ? std::string() : from_.front().address;
}

std::vector<std::string> Message::EnvelopeRecipients() const {
  std::vector<std::string> out;
  for (const auto* list : {&to_, &cc_, &bcc_}) {
    for (const Mailbox& m : *list) out.push_back(m.address);
  }
  return out;
}

std::string Message::MessageId() const {
  auto it = headers_.find("Message-ID");
  return it == headers_.end() ? std::string() : it->second.front();
}

// --- Message: wire form

Error Message::AddAutomaticHeaders() {
  if (!headers_.count("Date")) headers_["Date"] = {FormatDate(env_.Now())};
  if (!headers_.count("Message-ID")) {
    // 22 characters of 6 random bits each: 132 bits, unguessable and
    // practically unique (RFC 5322 section 3.6.4).
    static const char kIdChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
    unsigned char random[22];
    if (Error err = env_.Random(random, sizeof random); err.failed()) return err;
    std::string id = "<";
    for (unsigned char r : random) id.push_back(kIdChars[r & 63]);
    std::string host;
    if (env_.HostName(&host).failed() || host.empty()) host = kPlaceholderHost;
    id += "@" + host + ">";
    headers_["Message-ID"] = {id};
  }
  headers_["MIME-Version"] = {"1.0"};
  if (!headers_.count("User-Agent") && !headers_.count("X-Mailer")) {
    headers_["User-Agent"] = {kIdentification};
    headers_["X-Mailer"] = {kIdentification};
  }
  return Error();
}

void Message::WriteBody(WireWriter& w) const {
  codec::QuotedPrintableEncoder qp(w);
  if (qp.Write(body_).ok()) (void)qp.Close();
}

// A read chunk's lines (78 bytes for each 57) fill no more than one write,
// and, where the sink states no preference, pass the DATA writer's buffer
// by (DataWriter::BufferSizeFor keeps it under half of any preference).
static_assert(Message::ReadChunkFor(WireWriter::kDefaultWriteSize) == 57 * 1050);
static_assert(Message::ReadChunkFor(WireWriter::kMinWriteSize) >= codec::kBase64LineInput);
static_assert(Message::ReadChunkFor(WireWriter::kDefaultWriteSize) / codec::kBase64LineInput *
                  codec::kBase64LineSize >=
              smtp::DataWriter::kDefaultBufferSize);

void Message::WriteAttachment(WireWriter& w, const Attachment& attachment,
                              const std::string& boundary) {
  std::string part =
      "\r\n--" + boundary + "\r\n" + AttachmentPartHeaders(attachment.name, env_.MediaTypes());
  if (w.Write(part).failed()) return;

  std::unique_ptr<os::File> file;
  if (Error err = env_.OpenRead(attachment.path, &file); err.failed()) {
    w.Fail(Wrap("bodyWriter function", err));
    return;
  }
  // Each chunk is read into the end of the room its Base64 lines will take
  // and encoded in place, front to back: no buffer of its own, no copy.
  const size_t chunk = ReadChunkFor(w.write_size());
  const size_t room = codec::Base64LinesSize(chunk);
  for (;;) {
    char* out = w.Reserve(room);
    if (out == nullptr) return;
    char* in = out + (room - chunk);
    // Fill the whole chunk unless the file ends, so every chunk but the
    // last is a multiple of 57 bytes and the Base64 lines join up.
    size_t filled = 0;
    bool end = false;
    while (filled < chunk) {
      size_t got = 0;
      if (Error err = file->Read(in + filled, chunk - filled, &got); err.failed()) {
        w.Fail(Wrap("bodyWriter function", Wrap("failed to copy file", err)));
        return;
      }
      if (got == 0) {
        end = true;
        break;
      }
      filled += got;
    }
    if (filled > 0) {
      // A short last chunk moves up to end where its shorter lines end.
      char* at = out + (codec::Base64LinesSize(filled) - filled);
      if (at != in) std::memmove(at, in, filled);
      w.CommitLines(codec::EncodeBase64Lines(std::string_view(at, filled), out));
    }
    if (end) break;
  }
  (void)file->Close();  // read-only: nothing is lost if closing fails
}

Error Message::WriteTo(ByteSink& out, int64_t* written) {
  *written = 0;
  if (Error err = AddAutomaticHeaders(); err.failed()) return err;
  std::string boundary;
  if (!attachments_.empty()) {
    unsigned char random[30];
    if (Error err = env_.Random(random, sizeof random); err.failed()) return err;
    boundary = HexBoundary(random, sizeof random);
  }

  WireWriter w(out);
  std::string head;
  // std::map orders the names by their bytes: Date, MIME-Version,
  // Message-ID, Subject, User-Agent, X-Mailer.
  for (const auto& [name, values] : headers_) head += FoldHeader(name, values);
  auto render = [](const std::vector<Mailbox>& list) {
    std::vector<std::string> out_list;
    for (const Mailbox& m : list) out_list.push_back(RenderMailbox(m));
    return out_list;
  };
  head += FoldHeader("From", render(from_));
  head += FoldHeader("To", render(to_));
  if (!cc_.empty()) head += FoldHeader("Cc", render(cc_));
  // The Bcc list serves only the envelope (RFC 5322 section 3.6.3 allows
  // leaving the field out).

  const std::string body_type = body_type_ + "; charset=" + kCharset;
  if (attachments_.empty()) {
    head += FoldHeader("Content-Transfer-Encoding", {"quoted-printable"});
    head += FoldHeader("Content-Type", {body_type});
    head += "\r\n";
    if (w.Write(head).ok()) WriteBody(w);
    Error err = w.Finish();
    *written = w.written();
    return err;
  }

  head += "Content-Type: multipart/mixed;\r\n boundary=" + boundary + "\r\n";
  head += "\r\n";
  head += "--" + boundary + "\r\n";
  head += "Content-Transfer-Encoding: quoted-printable\r\n";
  head += "Content-Type: " + body_type + "\r\n";
  head += "\r\n";
  if (w.Write(head).ok()) WriteBody(w);

  for (const Attachment& attachment : attachments_) {
    // After a failure the attachments that follow are not attempted: the
    // one refused write is the closing below, so the report carries the
    // "failed to write due to previous error" prefix exactly once.
    if (w.failed()) break;
    WriteAttachment(w, attachment, boundary);
  }
  // RFC 2046 section 5.1.1: the close delimiter, then the final line end.
  (void)w.Write("\r\n--" + boundary + "--\r\n");
  Error err = w.Finish();
  *written = w.written();
  return err;
}

}  // namespace quillrelay::mail
