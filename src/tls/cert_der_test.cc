/*
 * Tests CertificateNamesFromDer on certificates built byte by byte with the Tlv, Seq and Set
 * writers of der_testing. TbsFields lays out a v3 TBSCertificate around a chosen subject and
 * extension list, Signed wraps it with a placeholder algorithm and signature, and LongHeader and
 * Contents let cases rewrite the outer header. Four tests follow: the exact names read from good
 * certificates, a table of malformed encodings that must give false with every list emptied, every
 * truncation and single-byte change of one certificate, and the reader run together with
 * CertificateMatchesName to show what each certificate is valid for.
 */
#include "tls/cert_der.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_literal_testing.h"
#include "tls/cert_name.h"
#include "tls/der_testing.h"

namespace quillrelay::tls {
namespace {

// DER written by hand (der_testing.h); the reader checks no signature, so
// the algorithm, key and signature below are placeholders of the right types.
using der_testing::Join;
using der_testing::Seq;
using der_testing::Set;
using der_testing::Tlv;

// Same contents as kCommonNameOid in cert_der.cc, the only attribute whose values ReadCommonNames
// collects.
const std::string kCnOid = Tlv(0x06, "\x55\x04\x03");
const std::string kOrgOid = Tlv(0x06, "\x55\x04\x0a");
// Same contents as kSubjectAltNameOid, the only extension ReadExtensions reads names from.
const std::string kSanOid = Tlv(0x06, "\x55\x1d\x11");
const std::string kBasicConstraintsOid = Tlv(0x06, "\x55\x1d\x13");

// Subject attributes and alt name entries.
std::string Rdn(const std::string& oid, uint8_t string_tag, std::string_view value) {
  return Set({Seq({oid, Tlv(string_tag, value)})});
}
// 0x0c, the default, is UTF8String.
std::string Cn(std::string_view value, uint8_t string_tag = 0x0c) {
  return Rdn(kCnOid, string_tag, value);
}
// 0x82 is the context-specific bit 0x80 with number 2, primitive, the form ReadAltNames wants for
// a dNSName.
std::string Dns(std::string_view name) { return Tlv(0x82, name); }
// 0x87 is context-specific number 7, the iPAddress choice, kept whatever its length.
std::string Ip(std::string_view bytes) { return Tlv(0x87, bytes); }
// Numbers 6 and 1, primitive choices that ReadAltNames checks for form and then steps over.
std::string Uri(std::string_view uri) { return Tlv(0x86, uri); }
std::string Email(std::string_view address) { return Tlv(0x81, address); }

std::string Extension(const std::string& oid, const std::string& value, bool critical = false) {
  // The BOOLEAN is written only when critical; otherwise the empty string adds nothing, and
  // ReadExtensions peeks for the BOOLEAN before expecting the OCTET STRING.
  return Seq({oid, critical ? Tlv(0x01, "\xff") : "", Tlv(0x04, value)});
}
std::string AltNames(const std::vector<std::string>& entries) {
  return Extension(kSanOid, Seq(entries));
}

// Used for both signature algorithm fields; the reader only steps over it.
const std::string kAlgorithm = Seq({Tlv(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02")});

// The fields of a v3 TBSCertificate with `subject` (its RDNs) and
// `extensions` (none: no extensions field at all).
std::vector<std::string> TbsFields(const std::vector<std::string>& subject,
                                   const std::vector<std::string>& extensions) {
  const std::string issuer = Seq({Rdn(kOrgOid, 0x13, "Test CA")});
  const std::string validity = Seq({Tlv(0x17, "250101000000Z"), Tlv(0x17, "350101000000Z")});
  const std::string key =
      Seq({Seq({Tlv(0x06, "\x2a\x86\x48\xce\x3d\x02\x01")}), Tlv(0x03, std::string(66, '\x04'))});
  // Version [0] holding INTEGER 2 (v3), serial, signature algorithm, issuer, validity, subject and
  // key, so the subject is element 5, which the no_subject case erases.
  std::vector<std::string> tbs = {Tlv(0xa0, Tlv(0x02, "\x02")),
                                  Tlv(0x02, "\x01\x23"),
                                  kAlgorithm,
                                  issuer,
                                  validity,
                                  Seq(subject),
                                  key};
  // No [3] element at all for an empty list; the empty-extensions case adds one by hand.
  if (!extensions.empty()) tbs.push_back(Tlv(0xa3, Seq(extensions)));
  return tbs;
}

// The certificate around the TBSCertificate `tbs`.
std::string Signed(const std::vector<std::string>& tbs) {
  // The signature BIT STRING starts with its unused-bits byte of zero; nothing in it is checked.
  return Seq({Seq(tbs), kAlgorithm, Tlv(0x03, std::string("\x00\x30\x00", 3))});
}

std::string Certificate(const std::vector<std::string>& subject,
                        const std::vector<std::string>& extensions) {
  return Signed(TbsFields(subject, extensions));
}

// `tag`, then the length `n` in `bytes` length bytes after the 0x80|bytes
// byte (long form, whether or not it is the shortest).
std::string LongHeader(uint8_t tag, size_t n, int bytes) {
  std::string out = {static_cast<char>(tag), static_cast<char>(0x80 | bytes)};
  // Big-endian: the most significant of the `bytes` length bytes goes first.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out;
}

// The contents of a DER element made by Tlv().
std::string Contents(const std::string& der) {
  const auto length_byte = static_cast<uint8_t>(der[1]);
  // One tag byte, then either one short length byte or 0x80|k followed by k length bytes; with
  // 0x82, 4 bytes are skipped. A one-byte tag is assumed.
  return der.substr(length_byte < 0x80 ? 2 : 2 + (length_byte & 0x7f));
}

using net::ip_literal_testing::Bytes;
using net::ip_literal_testing::kLoopback4;
using net::ip_literal_testing::kLoopback6;
const std::string kOrg = Rdn(kOrgOid, 0x13, "Example");

using Names = std::vector<std::string>;

TEST(CertificateNamesFromDerTest, ReadsNamesWithTheirExactBytes) {
  struct Case {
    const char* name;
    std::string der;
    Names dns_names;
    Names ip_addresses;
    Names common_names;
  };
  // Explicit lengths keep the NUL, where the const char* constructor would stop: 9 + 1 + 13 = 23
  // bytes, and 16 + 1 = 17.
  const std::string nul_inside("localhost\0.evil.example", 23);
  const std::string nul_after("localhost\0", 10);
  const std::string mail_nul("mail.example.com\0", 17);
  // The first case's CN is left out because a dNSName entry is present; with only an IP entry the
  // CNs count, in order across RDNs. Names keep their bytes: an inner or trailing NUL and byte
  // 0x80 stay in, and IP entries of any length, even empty, are kept. Among the string types
  // TeletexString 0xe9 becomes two UTF-8 bytes, and the last BMPString ends in a zero unit, giving
  // "ok" plus a NUL, three bytes. The final case's 312-byte name needs two length bytes.
  const Case cases[] = {
      {"DNS and IP entries; CN left out beside a DNS entry",
       Certificate({kOrg, Cn("ignored.example")},
                   {AltNames({Dns("mail.example.com"), Ip(kLoopback4), Dns("*.example.net"),
                              Ip(kLoopback6)})}),
       {"mail.example.com", "*.example.net"},
       {kLoopback4, kLoopback6},
       {}},
      {"SAN DNS entry with a NUL inside",
       Certificate({kOrg}, {AltNames({Dns(nul_inside)})}),
       {nul_inside},
       {},
       {}},
      {"SAN DNS entry with byte 0x80",
       Certificate({kOrg}, {AltNames({Dns("mail\x80.example.com")})}),
       {"mail\x80.example.com"},
       {},
       {}},
      {"IP entries of 4, 16 and 5 bytes",
       Certificate({kOrg}, {AltNames({Ip(kLoopback4), Ip(kLoopback6), Ip(kLoopback4 + '\0')})}),
       {},
       {kLoopback4, kLoopback6, kLoopback4 + '\0'},
       {}},
      {"empty IP entry", Certificate({kOrg}, {AltNames({Ip("")})}), {}, {""}, {}},
      {"other entry types skipped",
       Certificate(
           {kOrg},
           {AltNames({Email("a@example.com"), Uri("https://example.com/"), Tlv(0xa4, Seq({kOrg})),
                      Dns("mail.example.com"), Tlv(0x88, "\x2a\x03"),
                      Tlv(0xa0, Tlv(0x06, "\x2b\x06") + Tlv(0xa0, "")), Ip(kLoopback4)})}),
       {"mail.example.com"},
       {kLoopback4},
       {}},
      {"CN-only with a trailing NUL", Certificate({Cn(nul_after)}, {}), {}, {}, {nul_after}},
      {"CN with a trailing NUL", Certificate({kOrg, Cn(mail_nul)}, {}), {}, {}, {mail_nul}},
      {"CNs beside an IP entry, in order, across RDNs",
       Certificate(
           {Cn("first.example.com"), kOrg,
            Set({Seq({kCnOid, Tlv(0x13, "second.example.com")}), Seq({kOrgOid, Tlv(0x13, "x")})})},
           {AltNames({Ip(kLoopback4)})}),
       {},
       {kLoopback4},
       {"first.example.com", "second.example.com"}},
      {"CN string types",
       Certificate({Cn("utf8.example", 0x0c), Cn("printable.example", 0x13),
                    Cn("ia5.example", 0x16), Cn("visible.example", 0x1a), Cn("12345", 0x12),
                    Cn("caf\xe9", 0x14), Cn(std::string("\0l\0o\x00\xe9", 6), 0x1e),
                    Cn(std::string("\0\0\0l\0\x01\xf6\x00", 8), 0x1c),
                    Cn(std::string("\0o\0k\0\0", 6), 0x1e)},
                   {}),
       {},
       {},
       {"utf8.example", "printable.example", "ia5.example", "visible.example", "12345",
        "caf\xc3\xa9", "lo\xc3\xa9", "l\xf0\x9f\x98\x80", std::string("ok\0", 3)}},
      {"CN of an unknown string type skipped",
       Certificate({Cn("bits", 0x03), Cn("ok")}, {}),
       {},
       {},
       {"ok"}},
      {"other extensions around the alt names",
       Certificate({kOrg}, {Extension(kBasicConstraintsOid, Seq({}), true),
                            AltNames({Dns("mail.example.com")}),
                            Extension(Tlv(0x06, "\x55\x1d\x0f"), Tlv(0x03, "\x05\xa0"), true)}),
       {"mail.example.com"},
       {},
       {}},
      {"no extensions, no subject", Certificate({}, {}), {}, {}, {}},
      {"long alt name (two length bytes)",
       Certificate({kOrg}, {AltNames({Dns(std::string(300, 'a') + ".example.com")})}),
       {std::string(300, 'a') + ".example.com"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateNames names;
    ASSERT_TRUE(CertificateNamesFromDer(c.der, &names));
    // The order is that of the entries in the certificate.
    EXPECT_EQ(names.dns_names, c.dns_names);
    EXPECT_EQ(names.ip_addresses, c.ip_addresses);
    EXPECT_EQ(names.common_names, c.common_names);
  }
}

TEST(CertificateNamesFromDerTest, MalformedCertificatesShowNoName) {
  // Its body is over 255 bytes, so the outer header is 30 82 and two length bytes, which
  // LongHeader can rewrite in other forms.
  const std::string good = Certificate(
      {kOrg, Cn("localhost")},
      {AltNames({Dns("localhost"), Ip(kLoopback4), Dns(std::string(64, 'x') + ".example")})});
  // Contents strips that header, leaving TBSCertificate, algorithm and signature as they are.
  const std::string body = Contents(good);
  ASSERT_GE(body.size(), 256u);  // its length takes two bytes
  std::vector<std::string> no_subject = TbsFields({kOrg}, {AltNames({Dns("localhost")})});
  // Removes element 5, the subject, so the fields after it no longer line up.
  no_subject.erase(no_subject.begin() + 5);
  std::vector<std::string> empty_extensions = TbsFields({kOrg}, {});
  // A [3] around an empty SEQUENCE, refused by the SIZE (1..MAX) check in ReadExtensions.
  empty_extensions.push_back(Tlv(0xa3, Seq({})));
  std::vector<std::string> after_extensions = TbsFields({kOrg}, {AltNames({Dns("localhost")})});
  // An INTEGER after the extensions fails the final AtEnd check of the TBSCertificate.
  after_extensions.push_back(Tlv(0x02, "\x01"));
  std::vector<std::string> unique_id_late = TbsFields({kOrg}, {AltNames({Dns("localhost")})});
  // ReadCertificate peeks for unique IDs only before the extensions, so this trailing element also
  // fails the AtEnd check.
  unique_id_late.push_back(Tlv(0x81, "\x00"));
  struct Case {
    const char* name;
    std::string der;
  };
  // The one-short outer length leaves one byte after the element; three length bytes carry a
  // leading zero, and five are more than needed. The short length in long form is 82 81 09, where
  // a single 09 would do. The running-past entry claims 10 bytes for 9, and the shorter one claims
  // 8, leaving one byte over. Tag 0x84 is directoryName in primitive form, 0x89 is choice 9 beyond
  // the last, and 0x16 is of universal class. The CN cases break the rules of their own string
  // types.
  const Case cases[] = {
      {"empty", ""},
      {"not DER", "not DER"},
      {"trailing byte", good + '\0'},
      {"second certificate after the first", good + good},
      {"outer length one short", LongHeader(0x30, body.size() - 1, 2) + body},
      {"indefinite length", "\x30\x80" + body + std::string(2, '\0')},
      {"length in five bytes", LongHeader(0x30, body.size(), 5) + body},
      {"length with a leading zero byte", LongHeader(0x30, body.size(), 3) + body},
      {"short length in long form",
       Certificate({kOrg}, {AltNames({LongHeader(0x82, 9, 1) + "localhost"})})},
      {"high tag number form",
       Certificate({kOrg}, {AltNames({Bytes({0x9f, 0x02, 9}) + "localhost"})})},
      {"entry running past its list",
       Certificate({kOrg}, {AltNames({Bytes({0x82, 10}) + "localhost"})})},
      {"entry shorter than its length byte says",
       Certificate({kOrg}, {AltNames({Bytes({0x82, 8}) + "localhost"})})},
      {"empty alt names", Certificate({kOrg}, {AltNames({})})},
      {"alt names twice",
       Certificate({kOrg}, {AltNames({Dns("other.example")}), AltNames({Dns("localhost")})})},
      {"alt names not a sequence",
       Certificate({kOrg}, {Extension(kSanOid, Set({Dns("localhost")}))})},
      {"alt names with trailing bytes",
       Certificate({kOrg}, {Extension(kSanOid, Seq({Dns("localhost")}) + std::string(2, '\0'))})},
      {"dNSName constructed", Certificate({kOrg}, {AltNames({Tlv(0xa2, Dns("localhost"))})})},
      {"iPAddress constructed", Certificate({kOrg}, {AltNames({Tlv(0xa7, Ip(kLoopback4))})})},
      {"directoryName primitive", Certificate({kOrg}, {AltNames({Tlv(0x84, "x")})})},
      {"alt name choice [9]", Certificate({kOrg}, {AltNames({Tlv(0x89, "x")})})},
      {"alt name of universal class", Certificate({kOrg}, {AltNames({Tlv(0x16, "localhost")})})},
      {"extension without value", Certificate({kOrg}, {Seq({kSanOid})})},
      {"extension with two values",
       Certificate({kOrg}, {Seq({kSanOid, Tlv(0x04, Seq({Dns("a")})), Tlv(0x04, "")})})},
      {"empty extensions", Signed(empty_extensions)},
      {"empty RDN", Certificate({kOrg, Set({})}, {})},
      {"attribute without value", Certificate({Set({Seq({kCnOid})})}, {})},
      {"attribute with two values",
       Certificate({Set({Seq({kCnOid, Tlv(0x0c, "a"), Tlv(0x0c, "b")})})}, {})},
      {"CN UTF8String not UTF-8", Certificate({Cn("local\xffhost")}, {})},
      {"CN BMPString of odd length", Certificate({Cn(std::string("\0a\0", 3), 0x1e)}, {})},
      {"CN BMPString with a surrogate", Certificate({Cn(Bytes({0xd8, 0x3d, 0xde, 0}), 0x1e)}, {})},
      {"CN UniversalString not whole", Certificate({Cn(std::string("\0\0\0a\0", 5), 0x1c)}, {})},
      {"CN UniversalString above U+10FFFF",
       Certificate({Cn(std::string("\0\x11\0\0", 4), 0x1c)}, {})},
      {"subject missing", Signed(no_subject)},
      {"element after the extensions", Signed(after_extensions)},
      {"unique ID after the extensions", Signed(unique_id_late)},
      {"signature missing", Seq({Seq(TbsFields({kOrg}, {})), kAlgorithm})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateNames names;
    // Filled in beforehand, so the check below sees that a refusal empties *names instead of
    // leaving old entries.
    names.dns_names = {"left over"};
    EXPECT_FALSE(CertificateNamesFromDer(c.der, &names));
    EXPECT_TRUE(names.dns_names.empty() && names.ip_addresses.empty() &&
                names.common_names.empty());
  }
}

TEST(CertificateNamesFromDerTest, EveryTruncationAndByteChangeIsSafe) {
  // Truncated anywhere, the certificate is refused; changed anywhere, it is
  // read or refused, and what is read is in bounds (the sanitizer builds
  // check the reads themselves).
  const std::string good =
      Certificate({kOrg, Cn("localhost")},
                  {AltNames({Dns("localhost"), Ip(kLoopback4), Dns(std::string(200, 'x'))})});
  CertificateNames names;
  ASSERT_TRUE(CertificateNamesFromDer(good, &names));
  // Every proper prefix, from empty up to one byte short, must be refused.
  for (size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(CertificateNamesFromDer(std::string_view(good).substr(0, size), &names)) << size;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // Each byte is XORed with 0x01, 0x80 and 0xff in turn, flipping the low bit, the high bit or
    // all bits: three variants per byte.
    for (int change : {0x01, 0x80, 0xff}) {
      std::string der = good;
      der[i] = static_cast<char>(der[i] ^ change);
      // A changed byte may still give an acceptable certificate, for example one inside a name's
      // text or the placeholder key.
      if (CertificateNamesFromDer(der, &names)) {
        // Alt names are the certificate's own bytes, never more.
        for (const auto* list : {&names.dns_names, &names.ip_addresses}) {
          // Only dNSName and iPAddress values are checked, as they are copied as bytes; CN values
          // may be re-encoded and need not occur in the DER.
          for (const std::string& n : *list) EXPECT_NE(der.find(n), std::string::npos) << i;
        }
      } else {
        // names is reused across iterations, so this also shows that a refusal clears what an
        // earlier call filled in.
        EXPECT_TRUE(names.dns_names.empty() && names.ip_addresses.empty() &&
                    names.common_names.empty())
            << i;
      }
    }
  }
}

// The reader and the matcher together: what a certificate built this way
// is valid for.
TEST(CertificateNamesFromDerTest, WhatEachCertificateIsValidFor) {
  struct Case {
    const char* name;
    std::string der;
    std::string_view server_name;
    bool valid;
  };
  const std::string nul_inside("localhost\0.evil.example", 23);
  // A dNSName entry, even one the matcher refuses, keeps the CN out, so the bad-SAN case is not
  // valid for localhost. IP entries match only at 4 or 16 bytes, and server names in leading-zero,
  // short or octal form match no IP entry, though "127.1" matches a dNSName of that text. The
  // 20-byte BMPString CN ends in a zero unit, decoding to "localhost" plus a NUL, and fails, while
  // the 18-byte one matches.
  const Case cases[] = {
      {"SAN localhost\\0.evil.example", Certificate({kOrg}, {AltNames({Dns(nul_inside)})}),
       "localhost", false},
      {"SAN localhost\\0.evil.example, whole", Certificate({kOrg}, {AltNames({Dns(nul_inside)})}),
       std::string_view(nul_inside), false},
      {"CN-only localhost\\0", Certificate({Cn(std::string("localhost\0", 10))}, {}), "localhost",
       false},
      {"CN-only localhost\\0 as BMPString",
       Certificate({Cn(std::string("\0l\0o\0c\0a\0l\0h\0o\0s\0t\0\0", 20), 0x1e)}, {}), "localhost",
       false},
      {"CN mail.example.com\\0", Certificate({kOrg, Cn(std::string("mail.example.com\0", 17))}, {}),
       "mail.example.com", false},
      {"CN-only localhost", Certificate({Cn("localhost")}, {}), "localhost", true},
      {"CN as BMPString",
       Certificate({Cn(std::string("\0l\0o\0c\0a\0l\0h\0o\0s\0t", 18), 0x1e)}, {}), "localhost",
       true},
      {"SAN with byte 0x80", Certificate({kOrg}, {AltNames({Dns("local\x80host")})}),
       "local\x80host", false},
      {"SAN with byte 0x80 beside a good one",
       Certificate({kOrg}, {AltNames({Dns("local\x80host"), Dns("localhost")})}), "localhost",
       true},
      {"bad SAN entry rules out the CN",
       Certificate({Cn("localhost")}, {AltNames({Dns(nul_inside)})}), "localhost", false},
      {"IP entry of 4 bytes", Certificate({kOrg}, {AltNames({Ip(kLoopback4)})}), "127.0.0.1", true},
      {"IP entry of 16 bytes", Certificate({kOrg}, {AltNames({Ip(kLoopback6)})}), "::1", true},
      {"IP entry of 16 bytes, bracketed", Certificate({kOrg}, {AltNames({Ip(kLoopback6)})}),
       "[::1]", true},
      {"IP entry of 5 bytes", Certificate({kOrg}, {AltNames({Ip(kLoopback4 + '\x01')})}),
       "127.0.0.1", false},
      {"IP entry of 5 bytes, its first 4",
       Certificate({kOrg}, {AltNames({Ip(Bytes({127, 0, 0, 1, 0}))})}), "127.0.0.1", false},
      {"IP entry of 3 bytes", Certificate({kOrg}, {AltNames({Ip(Bytes({127, 0, 0}))})}),
       "127.0.0.1", false},
      {"IP entry of 17 bytes", Certificate({kOrg}, {AltNames({Ip(kLoopback6 + '\0')})}), "::1",
       false},
      {"leading zero vs IP 10.0.0.1", Certificate({kOrg}, {AltNames({Ip(Bytes({10, 0, 0, 1}))})}),
       "010.0.0.1", false},
      {"leading zero vs IP 8.0.0.1", Certificate({kOrg}, {AltNames({Ip(Bytes({8, 0, 0, 1}))})}),
       "010.0.0.1", false},
      {"short form vs IP 127.0.0.1", Certificate({kOrg}, {AltNames({Ip(kLoopback4)})}), "127.1",
       false},
      {"octal vs IP 177.0.0.1", Certificate({kOrg}, {AltNames({Ip(Bytes({177, 0, 0, 1}))})}),
       "0177.0.0.1", false},
      {"octal vs IP 127.0.0.1", Certificate({kOrg}, {AltNames({Ip(kLoopback4)})}), "0177.0.0.1",
       false},
      {"short form vs a DNS entry of its text", Certificate({kOrg}, {AltNames({Dns("127.1")})}),
       "127.1", true},
      // Wildcards in each position: only a whole leftmost label.
      {"wildcard leftmost", Certificate({kOrg}, {AltNames({Dns("*.example.com")})}),
       "mail.example.com", true},
      {"wildcard leftmost, two labels deep",
       Certificate({kOrg}, {AltNames({Dns("*.example.com")})}), "a.mail.example.com", false},
      {"wildcard in the middle", Certificate({kOrg}, {AltNames({Dns("mail.*.com")})}),
       "mail.example.com", false},
      {"wildcard rightmost", Certificate({kOrg}, {AltNames({Dns("mail.example.*")})}),
       "mail.example.com", false},
      {"wildcard alone", Certificate({kOrg}, {AltNames({Dns("*")})}), "localhost", false},
      {"wildcard over a top-level domain", Certificate({kOrg}, {AltNames({Dns("*.com")})}),
       "example.com", false},
      {"partial wildcard", Certificate({kOrg}, {AltNames({Dns("m*.example.com")})}),
       "mail.example.com", false},
      {"wildcard then NUL",
       Certificate({kOrg}, {AltNames({Dns(std::string("*.example.com\0", 14))})}),
       "mail.example.com", false},
      {"wildcard in a CN", Certificate({Cn("*.example.com")}, {}), "mail.example.com", true},
      {"wildcard in a CN, not leftmost", Certificate({Cn("mail.*.com")}, {}), "mail.example.com",
       false},
      {"wildcard never covers an IP literal", Certificate({kOrg}, {AltNames({Dns("*.0.0.1")})}),
       "127.0.0.1", false},
      {"malformed certificate", Certificate({Cn("localhost")}, {AltNames({})}), "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateNames names;
    (void)CertificateNamesFromDer(c.der, &names);
    EXPECT_EQ(CertificateMatchesName(names, c.server_name), c.valid);
  }
}

}  // namespace
}  // namespace quillrelay::tls
