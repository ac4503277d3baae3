// The server-name decision of both builds over certificates OpenSSL writes
// from fuzzed names. The input is lines split at '\n': the first is the
// server name, each later one an entry of the certificate, its first byte
// saying which and the rest its bytes:
//   D  a subjectAltName dNSName (IA5String)
//   I  a subjectAltName iPAddress, its raw bytes
//   A  a subjectAltName iPAddress, written as a literal (net/ip_literal.h)
//   C  a subject CN as UTF8String; P, T, B, U: as PrintableString,
//      TeletexString, BMPString, UniversalString (the bytes as they are)
//   E  a subjectAltName even when no D, I or A line gives it an entry
// Other lines are skipped; no line at all after the first gives a
// certificate without a name. The leaf, signed by a trusted CA, goes as the
// server sends it (DER) through the Linux client's verification, with its
// own calls (openssl_server_name.h) as its handshake makes them, and
// through the Windows client's decision (CertificateNamesFromDer, then
// CertificateMatchesName). The same answer every time: verification
// succeeds exactly when the matcher accepts, and otherwise fails on the
// name alone (X509_V_ERR_HOSTNAME_MISMATCH); a server name that cannot go
// out as SNI (a NUL in it) is refused before any handshake, and the
// matcher refuses it too. The reader gives back the alt names as written.
// Server names whose SNI form is longer than 255 bytes are skipped: no DNS
// name is (RFC 1035 section 2.3.4), the resolver fails on them first, and
// OpenSSL's SNI cannot carry them.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/ip_literal.h"
#include "tls/cert_der.h"
#include "tls/cert_name.h"
#include "tls/openssl_server_name_testing.h"
#include "tls/openssl_symbols.h"

namespace {

using quillrelay::tls::CertificateMatchesName;
using quillrelay::tls::CertificateNames;
using quillrelay::tls::server_name_testing::ClientVerifier;
using quillrelay::tls::server_name_testing::Issuer;
using quillrelay::tls::server_name_testing::LeafNames;

struct Parties {
  Issuer issuer;
  ClientVerifier client{issuer.root()};
};

Parties& Both() {
  static Parties* parties = [] {
    const quillrelay::tls::OpenSsl* api = nullptr;
    Check(quillrelay::tls::LoadOpenSsl(&api).ok());
    auto* made = new Parties();
    Check(made->issuer.ok() && made->client.ok());
    return made;
  }();
  return *parties;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Parties& parties = Both();
  Issuer& issuer = parties.issuer;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first_end = input.find('\n');
  const std::string server_name(input.substr(0, first_end));
  if (quillrelay::tls::ServerNameIndication(server_name).size() > 255) return 0;

  LeafNames names;
  input = first_end == std::string_view::npos ? std::string_view() : input.substr(first_end + 1);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const std::string value(line.substr(1));
    std::string address;
    switch (line[0]) {
      case 'D':
        names.dns.push_back(value);
        break;
      case 'I':
        names.ip.push_back(value);
        break;
      case 'A':
        if (quillrelay::net::ParseHostIpLiteral(value, &address)) names.ip.push_back(address);
        break;
      case 'C':
        names.cn.emplace_back(value, V_ASN1_UTF8STRING);
        break;
      case 'P':
        names.cn.emplace_back(value, V_ASN1_PRINTABLESTRING);
        break;
      case 'T':
        names.cn.emplace_back(value, V_ASN1_T61STRING);
        break;
      case 'B':
        names.cn.emplace_back(value, V_ASN1_BMPSTRING);
        break;
      case 'U':
        names.cn.emplace_back(value, V_ASN1_UNIVERSALSTRING);
        break;
      case 'E':
        names.empty_alt_names = true;
        break;
      default:
        break;
    }
  }
  const std::string der = issuer.Issue(names);
  ERR_clear_error();
  if (der.empty()) return 0;  // names OpenSSL will not write into a certificate

  CertificateNames read;
  const bool readable = quillrelay::tls::CertificateNamesFromDer(der, &read);
  if (readable) {
    Check(read.dns_names == names.dns);
    Check(read.ip_addresses == names.ip);
  }
  const bool windows = readable && CertificateMatchesName(read, server_name);

  const int linux_result = parties.client.Verify(der, server_name);
  ERR_clear_error();
  if (server_name.find('\0') != std::string::npos) {
    Check(linux_result == -1);
    Check(!windows);
    return 0;
  }
  Check(linux_result == X509_V_OK || linux_result == X509_V_ERR_HOSTNAME_MISMATCH);
  Check((linux_result == X509_V_OK) == windows);
  return 0;
}
