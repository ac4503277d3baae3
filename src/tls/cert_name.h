// Whether a server certificate is valid for the name the client connected
// to, decided without any system call so that every TLS client can share
// it (the Windows one feeds it the names it decodes from the certificate).
// The rules are those of RFC 6125 as the Linux build's OpenSSL applies them
// (X509_check_host with X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, X509_check_ip):
//   - a server name that is an IP address as ParseHostIpLiteral reads it
//     (net/ip_literal.h: IPv4, IPv6, IPv6 in brackets) matches only
//     subjectAltName iPAddress entries of the same 4 or 16 bytes, never a
//     DNS entry or a CN; an entry of any other length matches nothing;
//   - any other server name is a host name, "127.1" and "010.0.0.1"
//     included: the resolver may dial them as an address, but they are
//     checked as the names they are written as, never against an IP entry;
//   - a host name matches only DNS entries, ASCII letters compared without
//     case (IDNA "xn--" labels are plain ASCII); a trailing dot on either
//     side is ignored; an entry holding any byte outside printable ASCII
//     (0x21..0x7e: a NUL, a space, a control or 8-bit byte) matches
//     nothing, so that no decoder's idea of where such a name ends counts;
//   - a wildcard is a whole leftmost "*" label followed by at least two more
//     labels ("*.example.com"); it stands for exactly one non-empty label
//     of letters, digits and hyphens, an "xn--" label included, and never
//     for an IP literal; partial wildcards ("f*.example.com",
//     "*x.example.com") and a "*" anywhere else match nothing;
//   - the subject's common names count, as DNS entries, only when the
//     certificate has no DNS entry at all (OpenSSL's default fallback).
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

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_CERT_NAME_H_
