// The names a certificate claims, read straight from its DER encoding
// (RFC 5280 section 4.1) by our own small reader rather than a system
// decoder, so that every build sees the same names with their exact
// lengths: no decoder may cut a name at a NUL, count a terminator in it,
// or refuse what another accepts. No system call; never reads outside the
// input; a hostile certificate gives false, never a crash.
#ifndef QUILLRELAY_TLS_CERT_DER_H_
#define QUILLRELAY_TLS_CERT_DER_H_

#include <string_view>

#include "tls/cert_name.h"

namespace quillrelay::tls {

// Fills *names from the DER certificate `der`, for CertificateMatchesName:
//   - dns_names: the subjectAltName dNSName entries, their bytes as sent
//     (IA5String; a NUL or an 8-bit byte stays in, for the matcher to refuse);
//   - ip_addresses: the subjectAltName iPAddress entries, their bytes as
//     sent, of whatever length;
//   - common_names: when there is no dNSName entry, the subject's CN
//     values in order, in UTF-8: UTF8String (must be valid UTF-8),
//     PrintableString, IA5String, VisibleString and NumericString as their
//     bytes, TeletexString as Latin-1 (one byte, one character, as OpenSSL
//     reads it), BMPString as UCS-2 and UniversalString as UCS-4, both big
//     endian; a CN of another string type is skipped.
// Other subjectAltName entry types are skipped. Returns false, with *names
// emptied, when `der` is not one certificate in strict DER (definite
// minimal lengths, nothing after the end, every element of the fields
// read in its place) or its subjectAltName occurs twice or cannot be read,
// or a CN cannot be decoded as its type says: such a certificate shows no
// name at all.
bool CertificateNamesFromDer(std::string_view der, CertificateNames* names);

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_CERT_DER_H_
