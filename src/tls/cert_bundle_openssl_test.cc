// The canonical names and PEM reading of the bundle index held against
// OpenSSL itself, which the test links: whenever we are sure of a name,
// OpenSSL must decode it, hash it as we do, and find it equal to the name
// our canonical bytes spell.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tls/cert_bundle.h"
#include "tls/der_testing.h"

namespace quillrelay::tls {
namespace {

using namespace der_testing;  // NOLINT: the DER writer of these tests

// Deleter that lets unique_ptr free a decoded name with X509_NAME_free.
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
using OpenSslName = std::unique_ptr<X509_NAME, NameFree>;

// OpenSSL's reading of `der` as a name, or null when it refuses it or
// leaves bytes unread.
OpenSslName Decode(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  OpenSslName name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509_NAME advances p past what it read; a shorter read means trailing bytes, which
  // CanonicalNameFromDer also refuses, so such a name counts as refused here.
  if (name != nullptr && static_cast<size_t>(p - start) != der.size()) name.reset();
  return name;
}

// The first four bytes of SHA-1, little endian: what X509_NAME_hash_ex
// gives for the canonical encoding.
unsigned long HashOf(std::string_view canonical) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), md);
  // Takes the first four digest bytes with md[0] lowest: digest bytes 01 02 03 04 give 0x04030201.
  return static_cast<unsigned long>(md[0]) | static_cast<unsigned long>(md[1]) << 8 |
         static_cast<unsigned long>(md[2]) << 16 | static_cast<unsigned long>(md[3]) << 24;
}

// Everything a sure canonical form promises about `der`.
void ExpectOpenSslAgrees(std::string_view der, const std::string& canonical) {
  // A sure name must pass three checks: OpenSSL decodes it, its hash matches ours, and our
  // canonical bytes read back as an equal name.
  const OpenSslName theirs = Decode(der);
  ASSERT_NE(theirs, nullptr) << "OpenSSL refuses a name we are sure of";
  int ok = 0;
  // ok is OpenSSL's own success flag for the hash and must come back as 1.
  EXPECT_EQ(X509_NAME_hash_ex(theirs.get(), nullptr, nullptr, &ok), HashOf(canonical));
  EXPECT_EQ(ok, 1);
  // The canonical form is a run of SETs with no outer SEQUENCE, so adding a SEQUENCE header (tag
  // 0x30) makes it a Name again.
  const OpenSslName spelled = Decode(Tlv(0x30, canonical));
  ASSERT_NE(spelled, nullptr);
  EXPECT_EQ(X509_NAME_cmp(theirs.get(), spelled.get()), 0);
}

// Sure cases must satisfy every OpenSSL check; unsure cases only have to be refused, with no
// OpenSSL call.
TEST(CanonicalNameOpenSslTest, SureNamesAreOpenSslsNames) {
  struct Case {
    const char* what;
    std::string name;
    bool sure;
  };
  // The first group should be read as sure and the rest refused; the long name needs multi-byte
  // DER lengths, and "blanks only" trims down to an empty value.
  const std::vector<Case> cases = {
      {"UTF8String", Seq({Rdn(kCn, 0x0c, "Caf\xc3\xa9 \xc3\x89T\xc3\x89")}), true},
      {"PrintableString", Seq({Rdn(kCountry, 0x13, "US"), Rdn(kOrg, 0x13, "Example Org")}), true},
      {"Latin-1 bytes in a PrintableString", Seq({Rdn(kOrg, 0x13, "Caf\xe9 \xa0\xff")}), true},
      {"TeletexString", Seq({Rdn(kOrg, 0x14, "\xc9t\xe9 ORG")}), true},
      {"IA5String", Seq({Rdn("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01", 0x16, "CA@Example.COM")}),
       true},
      {"BMPString", Seq({Rdn(kCn, 0x1e, std::string("\x00\xc9\x00T\x4e\x2d", 6))}), true},
      {"UniversalString",
       Seq({Rdn(kCn, 0x1c,
                std::string("\x00\x10\xff\xff\x00\x01\xf6\x00\x00\x00\x00"
                            "B",
                            12))}),
       true},
      {"NumericString", Seq({Rdn(kSerialNumber, 0x12, " 0123  45 ")}), true},
      {"blanks, tabs, VT, FF, CR and LF folded",
       Seq({Rdn(kCn, 0x0c, " \t\x0b\x0c\r\nExample \t\x0b\x0c\r\n  CA\r\n")}), true},
      {"blanks only", Seq({Rdn(kCn, 0x13, " \t ")}), true},
      {"upper case", Seq({Rdn(kCn, 0x0c, "EXAMPLE CA \xc3\x89")}), true},
      {"multi-valued RDN in DER order", Seq({Set({Ava(kCn, 0x0c, "A"), Ava(kOrg, 0x0c, "B")})}),
       true},
      {"multi-valued RDN in the other order",
       Seq({Set({Ava(kOrg, 0x0c, "B"), Ava(kCn, 0x0c, "A")})}), true},
      {"multi-valued RDN, the shorter member last",
       Seq({Set({Ava(kCn, 0x0c, "ab"), Ava(kCn, 0x0c, "a")})}), true},
      {"empty name", Seq({}), true},
      {"empty value", Seq({Rdn(kCn, 0x0c, "")}), true},
      {"unknown attribute type",
       Seq({Rdn("\x2b\x06\x01\x04\x01\x82\x37\x3c\x02\x01\x03", 0x13, "US")}), true},
      {"long name",
       Seq({Rdn(kCn, 0x0c, std::string(300, 'X')), Rdn(kOrg, 0x13, std::string(200, 'y'))}), true},

      {"invalid UTF-8", Seq({Rdn(kCn, 0x0c, "a\xc3")}), false},
      {"overlong UTF-8", Seq({Rdn(kCn, 0x0c, "\xc0\xa0")}), false},
      {"UTF-8 surrogate", Seq({Rdn(kCn, 0x0c, "\xed\xa0\x80")}), false},
      {"BMPString with a surrogate", Seq({Rdn(kCn, 0x1e, std::string("\xd8\x3d\xde\x00", 4))}),
       false},
      {"BMPString of odd length",
       Seq({Rdn(kCn, 0x1e,
                std::string("\x00"
                            "A\x00",
                            3))}),
       false},
      {"UniversalString above U+10FFFF", Seq({Rdn(kCn, 0x1c, std::string("\x00\x11\x00\x00", 4))}),
       false},
      {"UniversalString of length 6",
       Seq({Rdn(kCn, 0x1c,
                std::string("\x00\x00\x00"
                            "A\x00\x00",
                            6))}),
       false},
      {"VisibleString", Seq({Rdn(kCn, 0x1a, "visible")}), false},
      {"OCTET STRING value", Seq({Rdn(kCn, 0x04, "x")}), false},
      {"empty object identifier", Seq({Set({Seq({Tlv(0x06, ""), Tlv(0x0c, "x")})})}), false},
      {"object identifier padded with 0x80", Seq({Rdn("\x55\x80\x04", 0x0c, "x")}), false},
      {"object identifier cut short", Seq({Rdn("\x55\x04\x83", 0x0c, "x")}), false},
      {"constructed UTF8String", Seq({Set({Seq({Tlv(0x06, kCn), Tlv(0x2c, Tlv(0x0c, "x"))})})}),
       false},
      {"constructed PrintableString",
       Seq({Set({Seq({Tlv(0x06, kCn), Tlv(0x33, Tlv(0x13, "x"))})})}), false},
      {"empty RDN", Seq({Set({})}), false},
      {"long form of a short length", std::string("\x30\x81\x0e", 3) + Rdn(kCn, 0x0c, "abc"),
       false},
      {"bytes after the name", Seq({Rdn(kCn, 0x0c, "x")}) + std::string(1, '\0'), false},
      {"attribute with a third field",
       Seq({Set({Seq({Tlv(0x06, kCn), Tlv(0x0c, "x"), Tlv(0x0c, "y")})})}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string canonical;
    // canonical is only compared with OpenSSL when the call returns true.
    const bool sure = CanonicalNameFromDer(c.name, &canonical);
    EXPECT_EQ(sure, c.sure);
    if (sure) ExpectOpenSslAgrees(c.name, canonical);
  }
}

// Both forms of each pair must be sure; then OpenSSL's X509_NAME_cmp verdict and plain equality of
// our canonical bytes must agree, for equal and unequal pairs alike.
TEST(CanonicalNameOpenSslTest, EqualExactlyWhenOpenSslSaysSo) {
  struct Case {
    const char* what;
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"string type, case and blanks", Seq({Rdn(kCn, 0x0c, "Example CA")}),
       Seq({Rdn(kCn, 0x13, "  EXAMPLE \t ca ")}), true},
      {"BMPString and Latin-1", Seq({Rdn(kCn, 0x1e, std::string("\x00\xe9", 2))}),
       Seq({Rdn(kCn, 0x14, "\xe9")}), true},
      {"multi-valued RDN in either order", Seq({Set({Ava(kCn, 0x0c, "a"), Ava(kOrg, 0x0c, "b")})}),
       Seq({Set({Ava(kOrg, 0x13, "B"), Ava(kCn, 0x0c, "A")})}), true},
      {"non-ASCII letters keep their case", Seq({Rdn(kCn, 0x0c, "\xc3\xa9")}),
       Seq({Rdn(kCn, 0x0c, "\xc3\x89")}), false},
      {"NumericString blanks count", Seq({Rdn(kSerialNumber, 0x12, "1 2")}),
       Seq({Rdn(kSerialNumber, 0x12, "1  2")}), false},
      {"NumericString is not a UTF8String", Seq({Rdn(kSerialNumber, 0x12, "12")}),
       Seq({Rdn(kSerialNumber, 0x0c, "12")}), false},
      {"one RDN of two or two RDNs", Seq({Set({Ava(kCn, 0x0c, "a"), Ava(kOrg, 0x0c, "b")})}),
       Seq({Rdn(kCn, 0x0c, "a"), Rdn(kOrg, 0x0c, "b")}), false},
      {"RDN order counts", Seq({Rdn(kCn, 0x0c, "a"), Rdn(kOrg, 0x0c, "b")}),
       Seq({Rdn(kOrg, 0x0c, "b"), Rdn(kCn, 0x0c, "a")}), false},
      {"inner blanks are kept as one", Seq({Rdn(kCn, 0x0c, "a b")}), Seq({Rdn(kCn, 0x0c, "ab")}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ca, cb;
    ASSERT_TRUE(CanonicalNameFromDer(c.a, &ca));
    ASSERT_TRUE(CanonicalNameFromDer(c.b, &cb));
    const OpenSslName na = Decode(c.a), nb = Decode(c.b);
    ASSERT_NE(na, nullptr);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(X509_NAME_cmp(na.get(), nb.get()) == 0, c.equal);
    // Plain byte equality is the whole comparison on our side.
    EXPECT_EQ(ca == cb, c.equal);
  }
}

// Deleter for certificates decoded with d2i_X509.
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};

// Every certificate of the system bundle is read as plain, its subject
// found and sure, and all of it as OpenSSL reads it.
TEST(CanonicalNameOpenSslTest, SystemBundleSubjectsAreSureAndOpenSslsOwn) {
  const char* path = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream file(path, std::ios::binary);
  // Skipped on hosts without a bundle at this path.
  if (!file) GTEST_SKIP() << "no system bundle at " << path;
  // The whole file is read into memory and later fed in one piece.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  int certificates = 0;
  // For each block, our subject slice must equal OpenSSL's DER re-encoding of the subject, and its
  // canonical hash must match X509_NAME_hash_ex.
  PemCertificateReader reader([&](std::string_view der, uint64_t, uint64_t) {
    ++certificates;
    std::string_view subject;
    EXPECT_TRUE(CertificateSubjectFromDer(der, &subject)) << "certificate " << certificates;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, CertFree> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(cert, nullptr);
    // Returning true keeps the reader going, so every bad certificate is reported; false would end
    // reading and mark the input not plain.
    if (cert == nullptr) return true;
    unsigned char* theirs = nullptr;
    // With *theirs null, i2d_X509_NAME allocates the encoding itself; OPENSSL_free releases it
    // below.
    const int size = i2d_X509_NAME(X509_get_subject_name(cert.get()), &theirs);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(theirs), static_cast<size_t>(size)),
              subject);
    OPENSSL_free(theirs);
    std::string canonical;
    EXPECT_TRUE(CanonicalNameFromDer(subject, &canonical)) << "certificate " << certificates;
    int ok = 0;
    EXPECT_EQ(X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, &ok),
              HashOf(canonical))
        << "certificate " << certificates;
    // Always true, so only the EXPECTs record failures here.
    return true;
  });
  // Both calls must succeed, since the bundle is expected to be in the plain form.
  EXPECT_TRUE(reader.Feed(text));
  EXPECT_TRUE(reader.Finish());
  EXPECT_GT(certificates, 0);

  // The index is built from the same bytes; an equal count means Add accepted every certificate
  // the reader passed on.
  BundleIndex index;
  EXPECT_TRUE(index.Feed(text));
  EXPECT_TRUE(index.Finish());
  EXPECT_EQ(index.CertificateCount(), static_cast<size_t>(certificates));
}

}  // namespace
}  // namespace quillrelay::tls
