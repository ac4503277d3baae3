// RFC 5322 mailbox parsing: exactly one mailbox per text.
#ifndef QUILLRELAY_MAIL_ADDRESS_H_
#define QUILLRELAY_MAIL_ADDRESS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::mail {

struct Mailbox {
  // Display name, decoded: words joined by single spaces, RFC 2047 encoded
  // words (UTF-8, ISO-8859-1, US-ASCII) turned into UTF-8. May be empty. An
  // encoded word labelled UTF-8 is copied as it decodes, so its bytes are
  // not checked for UTF-8 validity.
  std::string name;
  // addr-spec: local part "@" domain. A quoted local part is held unquoted
  // and unescaped ("john doe@x.y"), so split at the last "@"; the renderer
  // quotes it again when it is not a dot-atom.
  std::string address;
};

// Parses `text` as one mailbox: leading blanks and tabs, then a bare
// addr-spec (optionally followed by a comment that becomes the display name),
// a display name with "<" addr-spec ">", or a group holding exactly one
// mailbox; then blanks, tabs and comments. On failure the error carries the
// bare reason ("mail: no address", "mail: expected single address, got %q",
// ...) and *out is left untouched. Linear in the length of `text`.
Error ParseAddress(std::string_view text, Mailbox* out);

// ParseAddress with the composer's wrapper around the reason:
// "failed to parse mail address %q: %w" (%q = Quote(text)).
Error ParseAddressFor(std::string_view text, Mailbox* out);

// That wrapper around any reason for refusing `text`.
Error AddressError(std::string_view text, const Error& reason);

}  // namespace quillrelay::mail

#endif  // QUILLRELAY_MAIL_ADDRESS_H_
