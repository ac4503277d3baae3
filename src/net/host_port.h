// The host and port that DialTcp takes, checked without any system call,
// so that every platform's dialer refuses the same targets with the same
// texts.
#ifndef QUILLRELAY_NET_HOST_PORT_H_
#define QUILLRELAY_NET_HOST_PORT_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quillrelay::net {

// `host` is a name or an IPv4 literal, or an IPv6 literal in brackets
// ("[::1]"): unbracketed, its colons could not be told from a port's.
// *name gets the host without its brackets, for the resolver. Errors name
// the target as "<host>:<port>": "address <host>:<port>: <why>", why being
// "too many colons in address", "missing ']' in address", "unexpected ']'
// in address", "unexpected '[' or ']' in address", "invalid host name" (a
// NUL) or, for a port outside 0..65535, "invalid port".
Error CheckDialTarget(const std::string& host, int64_t port, std::string* name);

}  // namespace quillrelay::net

#endif  // QUILLRELAY_NET_HOST_PORT_H_
