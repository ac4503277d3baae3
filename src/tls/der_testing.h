// For tests: DER names and certificate outlines written by hand, with
// string types, orders and encodings no certificate library would write,
// and bundle files made of them.
#ifndef QUILLRELAY_TLS_DER_TESTING_H_
#define QUILLRELAY_TLS_DER_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"

namespace quillrelay::tls::der_testing {

// What a PemCertificateReader handed over: each certificate with its
// block's place, and whether the input was plain.
struct PemVisit {
  std::string der;
  uint64_t begin;
  uint64_t end;
  bool operator==(const PemVisit& o) const {
    return der == o.der && begin == o.begin && end == o.end;
  }
};

struct PemReading {
  bool plain = false;
  std::vector<PemVisit> visits;
};

// One element: tag, definite length in the fewest bytes, contents.
inline std::string Tlv(uint8_t tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xff) {
    out += {'\x81', static_cast<char>(n)};
  } else {
    out += {'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  }
  out.append(contents);
  return out;
}

inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

inline std::string Seq(const std::vector<std::string>& parts) { return Tlv(0x30, Join(parts)); }
inline std::string Set(const std::vector<std::string>& parts) { return Tlv(0x31, Join(parts)); }

// Attribute types, as the contents of their OBJECT IDENTIFIER.
inline constexpr std::string_view kCn = "\x55\x04\x03";
inline constexpr std::string_view kCountry = "\x55\x04\x06";
inline constexpr std::string_view kOrg = "\x55\x04\x0a";
inline constexpr std::string_view kSerialNumber = "\x55\x04\x05";

// One AttributeTypeAndValue, and an RDN of one.
inline std::string Ava(std::string_view oid, uint8_t tag, std::string_view value) {
  return Seq({Tlv(0x06, oid), Tlv(tag, value)});
}
inline std::string Rdn(std::string_view oid, uint8_t tag, std::string_view value) {
  return Set({Ava(oid, tag, value)});
}

// A certificate outline around `subject` (a whole Name element). Nothing
// in it is signed: only its shape matters to the readers under test.
inline std::string Certificate(const std::string& subject) {
  const std::string algorithm = Seq({Tlv(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02")});
  const std::string tbs =
      Seq({Tlv(0xa0, Tlv(0x02, "\x02")), Tlv(0x02, "\x01\x23"), algorithm,
           Seq({Rdn(kOrg, 0x13, "Test CA")}),
           Seq({Tlv(0x17, "250101000000Z"), Tlv(0x17, "350101000000Z")}), subject,
           Seq({Seq({Tlv(0x06, "\x2a\x86\x48\xce\x3d\x02\x01")}),
                Tlv(0x03, std::string(66, '\x04'))})});
  return Seq({tbs, algorithm, Tlv(0x03, std::string("\x00\x30\x00", 3))});
}

// A PEM block of `der` as the usual tools write it: Base64 in lines of 64
// characters, each line ending in `eol`.
inline std::string Pem(std::string_view der, std::string_view eol = "\n") {
  const std::string text = codec::Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----" + std::string(eol);
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + std::string(eol);
  return out + "-----END CERTIFICATE-----" + std::string(eol);
}

}  // namespace quillrelay::tls::der_testing

#endif  // QUILLRELAY_TLS_DER_TESTING_H_
