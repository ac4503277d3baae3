// Whether a server certificate is valid for the name the client connected
// to, decided without any system call so that every TLS client can share
// it (the Windows one feeds it the names it decodes from the certificate).
// The rules are those of RFC 6125 as the Linux build's OpenSSL applies them
// (X509_check_host with X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, X509_check_ip):
//   - an IP literal (IPv4, IPv6, IPv6 in brackets) matches only subjectAltName
//     iPAddress entries with the same bytes, never a DNS entry or a CN;
//   - a host name matches only DNS entries, ASCII letters compared without
//     case, other bytes exactly (IDNA "xn--" labels are plain ASCII); a
//     trailing dot on either side is ignored;
//   - a wildcard is a whole leftmost "*" label followed by at least two more
//     labels ("*.example.com"); it stands for exactly one non-empty label
//     of letters, digits and hyphens, an "xn--" label included, and never
//     for an IP literal; partial wildcards ("f*.example.com",
//     "*x.example.com") and a "*" anywhere else match nothing;
//   - the subject's common names count, as DNS entries, only when the
//     certificate has no DNS entry at all (OpenSSL's default fallback).
#ifndef QUILLRELAY_PLATFORM_CERT_NAME_H_
#define QUILLRELAY_PLATFORM_CERT_NAME_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillrelay::platform {

// The identities a certificate claims.
struct CertificateNames {
  std::vector<std::string> dns_names;     // subjectAltName dNSName entries
  std::vector<std::string> ip_addresses;  // subjectAltName iPAddress entries, 4 or 16 raw bytes
  std::vector<std::string> common_names;  // subject CN values, UTF-8
};

// Parses an IPv4 dotted quad (four decimal numbers 0..255) or an IPv6
// address in the text form of RFC 4291 section 2.2 ("::" and a trailing
// dotted quad allowed, no zone), either of them optionally in brackets.
// On success *bytes holds the 4 or 16 address bytes.
bool ParseIpLiteral(std::string_view text, std::string* bytes);

// True when `names` makes the certificate valid for `server_name`, the
// server as the client was asked to reach it.
bool CertificateMatchesName(const CertificateNames& names, std::string_view server_name);

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_CERT_NAME_H_
