// IP addresses written as text, read by one set of rules for the whole
// program (certificate names, web address hosts, NO_PROXY entries), so
// that what one part takes for an address every other part does too.
// The rules are inet_pton's (POSIX; RFC 4291 section 2.2), the strict
// reading that every resolver agrees with:
//   - IPv4: exactly four decimal parts 0..255, one to three digits each,
//     no leading zero ("010.0.0.1" is refused: inet_aton and Windows read
//     it as octal 8.0.0.1), no short forms ("127.1"), no hex ("0x7f.0.0.1"),
//     nothing before or after;
//   - IPv6: eight groups of one to four hex digits, one "::" standing for
//     one or more zero groups, the last 32 bits optionally as an IPv4 part
//     by the rule above; no zone ("%eth0"), no brackets.
// Text that is not read as an address is for the caller to treat as a name.
#ifndef QUILLRELAY_NET_IP_LITERAL_H_
#define QUILLRELAY_NET_IP_LITERAL_H_

#include <string>
#include <string_view>

namespace quillrelay::net {

// On success *bytes holds the 4 address bytes; otherwise it is untouched.
bool ParseIpv4Literal(std::string_view text, std::string* bytes);

// On success *bytes holds the 16 address bytes; otherwise it is untouched.
bool ParseIpv6Literal(std::string_view text, std::string* bytes);

// Either of the two; *bytes gets 4 or 16 bytes.
bool ParseIpLiteral(std::string_view text, std::string* bytes);

// A host as written where brackets set an IPv6 address apart from a port
// (RFC 3986 section 3.2.2; the `server` text, NO_PROXY entries): an IPv4
// address, an IPv6 address, or an IPv6 address in one pair of brackets.
// Brackets around anything else ("[127.0.0.1]") make no address.
bool ParseHostIpLiteral(std::string_view text, std::string* bytes);

}  // namespace quillrelay::net

#endif  // QUILLRELAY_NET_IP_LITERAL_H_
