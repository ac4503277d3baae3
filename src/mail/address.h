// RFC 5322 mailbox parsing: exactly one mailbox per text.
#ifndef QUILLRELAY_MAIL_ADDRESS_H_
#define QUILLRELAY_MAIL_ADDRESS_H_

#include <string>
#include <string_view>

#include "error.h"

namespace quillrelay::mail {

struct Mailbox {
  std::string name;     // display name, decoded; may be empty
  std::string address;  // addr-spec: local part "@" domain
};

// Parses `text` as one mailbox. On failure the error carries the bare
// reason ("mail: no address", "mail: expected single address, got %q", ...);
// callers wrap it as "failed to parse mail address %q: %w".
Error ParseAddress(std::string_view text, Mailbox* out);

}  // namespace quillrelay::mail

#endif  // QUILLRELAY_MAIL_ADDRESS_H_
