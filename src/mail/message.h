// Message: the composed Internet message, its envelope, and its wire form
// (RFC 5322, MIME per RFC 2045/2046/2047/2183), written once onto a stream.
#ifndef QUILLRELAY_MAIL_MESSAGE_H_
#define QUILLRELAY_MAIL_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_sink.h"
#include "base/error.h"
#include "codec/base64_stream.h"
#include "mail/address.h"
#include "mail/attachment.h"
#include "mail/media_types.h"
#include "mail/wire_writer.h"
#include "os/clock.h"
#include "os/file.h"
#include "smtp/outgoing_message.h"

namespace quillrelay::mail {

// What composing and writing take from the world; tests replace it to get
// the same bytes on every run.
class MailEnvironment {
 public:
  virtual ~MailEnvironment() = default;
  // Local time for the Date header.
  virtual os::LocalTime Now() = 0;
  // Cryptographically secure bytes for the Message-ID and the boundary.
  virtual Error Random(unsigned char* out, size_t size) = 0;
  // The host name for the Message-ID.
  virtual Error HostName(std::string* out) = 0;
  // Attachments: examined at composition, opened at writing.
  virtual Error StatFile(const std::string& path) = 0;
  virtual Error OpenRead(const std::string& path, std::unique_ptr<os::File>* out) = 0;
  virtual const MediaTypeTable& MediaTypes() = 0;
};

// The platform's clock, random source, host name and files; the media-type
// table of the built-in entries and the system's registered types, built on
// first use and then kept for the run.
class PlatformEnvironment : public MailEnvironment {
 public:
  os::LocalTime Now() override;
  Error Random(unsigned char* out, size_t size) override;
  Error HostName(std::string* out) override;
  Error StatFile(const std::string& path) override;
  Error OpenRead(const std::string& path, std::unique_ptr<os::File>* out) override;
  const MediaTypeTable& MediaTypes() override;

  // The one instance the product uses.
  static PlatformEnvironment& Default();

 private:
  std::unique_ptr<MediaTypeTable> media_types_;
};

class Message : public smtp::OutgoingMessage {
 public:
  // Bytes of an attachment read and encoded at a time, for a writer whose
  // writes are `write_size` bytes: a multiple of the 57 bytes behind one
  // Base64 line, so lines run on across reads, whose lines (78 bytes each)
  // fill a write as nearly as whole lines can. Where the sink has no
  // preference: 1050 lines, 81,900 bytes.
  static constexpr size_t ReadChunkFor(size_t write_size) {
    return write_size / codec::kBase64LineSize * codec::kBase64LineInput;
  }

  // `env` must remain live while the message is in use.
  explicit Message(MailEnvironment& env);

  // Each parses one address text; on failure the error is "failed to parse
  // mail address %q: %w" and the list is unchanged. A mailbox is refused
  // also when its address has no SMTP path (smtp::EnvelopePath's reason)
  // or does not fit a header line ("mail: address too long for a header
  // line"). SetFrom and SetTo replace the list, AddCc and AddBcc append.
  Error SetFrom(std::string_view text);
  Error SetTo(std::string_view text);
  Error AddCc(std::string_view text);
  Error AddBcc(std::string_view text);
  // Stored encoded (RFC 2047 Q, "UTF-8") under "Subject"; a subject that
  // needs no encoding is encoded all the same when one of its words is too
  // long for a folded line (FitsFoldedLines).
  void SetSubject(std::string_view subject);
  void SetBody(std::string_view content_type, std::string body);
  // Appends the file when its path can be examined now; otherwise drops it
  // without a trace. The file is opened only by WriteTo.
  void AttachFile(const std::string& path);

  const std::vector<Mailbox>& from() const { return from_; }
  const std::vector<Mailbox>& to() const { return to_; }
  const std::vector<Mailbox>& cc() const { return cc_; }
  const std::vector<Mailbox>& bcc() const { return bcc_; }
  const std::vector<Attachment>& attachments() const { return attachments_; }

  // smtp::OutgoingMessage
  std::string EnvelopeSender() const override;
  std::vector<std::string> EnvelopeRecipients() const override;
  // Adds Date, Message-ID, MIME-Version, User-Agent and X-Mailer, draws the
  // boundary and writes the message in CR LF lines, reading each attachment
  // in chunks of ReadChunkFor the writer's write size; memory use does not
  // grow with file sizes.
  // A failure of `out` is returned as it is. When an attachment cannot be
  // opened or read the result is "failed to write due to previous error: "
  // "bodyWriter function: " and the open error or "failed to copy file: "
  // and the read error; what was produced before the failure has been
  // passed to `out`, nothing after it (no closing boundary) is.
  Error WriteTo(ByteSink& out, int64_t* written) override;
  std::string MessageId() const override;

 private:
  Error AddAutomaticHeaders();
  void WriteBody(WireWriter& w) const;
  void WriteAttachment(WireWriter& w, const Attachment& attachment, const std::string& boundary);

  MailEnvironment& env_;
  std::vector<Mailbox> from_, to_, cc_, bcc_;
  std::map<std::string, std::vector<std::string>> headers_;
  std::string body_type_ = "text/plain";
  std::string body_;
  std::vector<Attachment> attachments_;
};

}  // namespace quillrelay::mail

#endif  // QUILLRELAY_MAIL_MESSAGE_H_
