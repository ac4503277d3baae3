// OutgoingMessage: what the SMTP session needs of the message it submits.
// The composer's message implements it; tests use small fakes.
#ifndef QUILLRELAY_SMTP_OUTGOING_MESSAGE_H_
#define QUILLRELAY_SMTP_OUTGOING_MESSAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_sink.h"
#include "base/error.h"

namespace quillrelay::smtp {

class OutgoingMessage {
 public:
  virtual ~OutgoingMessage() = default;
  // Address of the From mailbox (no display name), for MAIL FROM. Both
  // this and the recipients are addr-specs held unquoted ("ana maria@x.y");
  // the session writes each as a path (smtp/envelope_path.h).
  virtual std::string EnvelopeSender() const = 0;
  // Addresses of To, then Cc, then Bcc, in order, duplicates kept.
  virtual std::vector<std::string> EnvelopeRecipients() const = 0;
  // Writes the whole message once. After a failure nothing more has been
  // passed to `out`, so the caller must not complete the data.
  virtual Error WriteTo(ByteSink& out, int64_t* written) = 0;
  // The Message-ID header's value once writing has begun; empty before.
  virtual std::string MessageId() const = 0;
};

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_OUTGOING_MESSAGE_H_
