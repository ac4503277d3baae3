// The failure report of the transaction stage of a session, from the check
// before MAIL FROM to the RSET after the message.
#ifndef QUILLRELAY_SMTP_SEND_ERROR_H_
#define QUILLRELAY_SMTP_SEND_ERROR_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace quillrelay::smtp {

struct SendError {
  std::string stage;                    // e.g. "sending SMTP RCPT TO command"
  std::vector<std::string> errors;      // in the order they happened
  std::vector<std::string> recipients;  // refused addresses
  std::string message_id;               // Message-ID header value, if any

  // stage, then ": e1, e2" when there are errors, then
  // ", affected recipient(s): a, b" and ", affected message ID: <id>" when
  // those are known.
  std::string Text() const;
  Error ToError() const { return Error::Fail(Text()); }
};

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_SEND_ERROR_H_
