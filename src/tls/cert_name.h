// Whether a server certificate is valid for the name the client connected
// to, decided without any system call, so that both builds decide by this
// one rule: the Windows client feeds it the names it decodes from the
// certificate, the Linux client the names decoded the same way (cert_der.h)
// from the leaf OpenSSL has verified, in place of OpenSSL's own host check.
// The rule is RFC 6125's, as follows:
//   - a server name that is an IP address as ParseHostIpLiteral reads it
//     (net/ip_literal.h: IPv4, IPv6, IPv6 in brackets) matches only
//     subjectAltName iPAddress entries of the same 4 or 16 bytes, never a
//     DNS entry or a CN; an entry of any other length matches nothing;
//   - any other server name is a host name, "127.1" and "010.0.0.1"
//     included: the resolver may dial them as an address, but they are
//     checked as the names they are written as, never against an IP entry;
//   - a host name matches only DNS entries, ASCII letters compared without
//     case (IDNA "xn--" labels are plain ASCII); one trailing (root) dot on
//     either side is ignored, "mail.example.com." being the same host as
//     "mail.example.com"; an entry holding any byte outside printable
//     ASCII (0x21..0x7e: a NUL, a space, a control or 8-bit byte) matches
//     nothing, so that no decoder's idea of where such a name ends counts;
//   - a wildcard is a whole leftmost "*" label followed by at least two more
//     labels ("*.example.com"); it stands for exactly one non-empty label
//     of letters, digits and hyphens, an "xn--" label included, and never
//     for an IP literal; partial wildcards ("f*.example.com",
//     "*x.example.com") and a "*" anywhere else match nothing;
//   - the subject's common names count, as DNS entries, only when the
//     certificate has no DNS entry at all.
// Where it knowingly differs from OpenSSL's X509_check_host (with
// X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS), which the Linux build no longer
// asks:
//   - a trailing dot: OpenSSL refuses "mail.example.com." for an entry
//     "mail.example.com", and "mail" for an entry "mail.";
//   - a leading dot: OpenSSL reads a server name ".example.com" as "this
//     domain or any subdomain", so any subdomain's certificate passes; here
//     it is compared as written, so only an entry spelt the same matches
//     it, never a subdomain's, nor a wildcard (its first label is empty);
//   - a server name holding "*" ("*", "*x", "a*b"), a space or an 8-bit
//     byte: OpenSSL compares it byte for byte with an identical entry;
//     here such an entry is a wildcard or not printable, and never
//     matches it.
#ifndef QUILLRELAY_TLS_CERT_NAME_H_
#define QUILLRELAY_TLS_CERT_NAME_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillrelay::tls {

// The identities a certificate claims.
struct CertificateNames {
  std::vector<std::string> dns_names;     // subjectAltName dNSName entries
  std::vector<std::string> ip_addresses;  // subjectAltName iPAddress entries, raw bytes
  std::vector<std::string> common_names;  // subject CN values, UTF-8
};

// True when `names` makes the certificate valid for `server_name`, the
// server as the client was asked to reach it.
bool CertificateMatchesName(const CertificateNames& names, std::string_view server_name);

// The name a client sends as SNI for `server_name` (RFC 6066 section 3):
// the host name without its trailing root dot, as the rule above compares
// it. Empty, for no SNI at all, when `server_name` is an IP literal as
// ParseHostIpLiteral reads it, with or without a trailing dot, or is empty
// without its dot.
std::string ServerNameIndication(std::string_view server_name);

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_CERT_NAME_H_
