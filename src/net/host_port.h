// The "host:port" form that DialTcp takes, split and checked without any
// system call, so that every platform's dialer reads it the same way.
#ifndef QUILLRELAY_NET_HOST_PORT_H_
#define QUILLRELAY_NET_HOST_PORT_H_

#include <string>

#include "base/error.h"

namespace quillrelay::net {

// Splits at the last colon: a bracketed host ("[::1]:25") may hold colons,
// an unbracketed one may not ("::1:25" is refused, not guessed at).
// Errors: "address <address>: <why>", why being "missing port in address",
// "missing ']' in address", "unexpected ']' in address", "too many colons
// in address" or "unexpected '[' or ']' in address".
Error SplitHostPort(const std::string& address, std::string* host, std::string* port);

// Decimal 0..65535, at most five digits, nothing else.
bool ParsePort(const std::string& text, int* port);

}  // namespace quillrelay::net

#endif  // QUILLRELAY_NET_HOST_PORT_H_
