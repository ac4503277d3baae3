// The reverse-path and forward-paths of MAIL FROM and RCPT TO (RFC 5321
// section 4.1.2, with RFC 6531 section 3.3 for UTF-8 addresses).
#ifndef QUILLRELAY_SMTP_ENVELOPE_PATH_H_
#define QUILLRELAY_SMTP_ENVELOPE_PATH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::smtp {

// True when `local` is a Dot-string: atext (printable ASCII other than
// blanks and the specials ()<>[]:;@\,") or any byte of a non-ASCII
// character, with a "." only between two of those. RFC 5322's dot-atom-text
// is the same set, so the header writer asks this too. An empty text counts
// as one.
bool IsDotString(std::string_view local);

// The path for an addr-spec held unquoted ("ana maria@x.test": split at the
// last "@"), as it goes between "<" and ">": a Dot-string local part as it
// is, any other as a Quoted-string with a backslash before '"' and '\'
// ("\"ana maria\"@x.test"). Nothing in the result can end the path or
// start a parameter. Fails, leaving *out untouched, for an address without
// a local part or a domain, a domain that is not a Dot-string, text that is
// not valid UTF-8, or a local part holding a character that no Quoted-string
// can carry (an ASCII control, tab included, or DEL).
Error EnvelopePath(std::string_view address, std::string* out);

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_ENVELOPE_PATH_H_
