#include "tls/cert_der.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace quillrelay::tls {
namespace {

// Tags of the ASN.1 elements read here (X.690 section 8.1.2): universal
// class, primitive unless noted.
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kUtf8String = 0x0c;
constexpr uint8_t kNumericString = 0x12;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kTeletexString = 0x14;
constexpr uint8_t kIa5String = 0x16;
constexpr uint8_t kVisibleString = 0x1a;
constexpr uint8_t kUniversalString = 0x1c;
constexpr uint8_t kBmpString = 0x1e;
constexpr uint8_t kSequence = 0x30;  // constructed
constexpr uint8_t kSet = 0x31;       // constructed

// Context-specific tags of TBSCertificate (RFC 5280 section 4.1).
constexpr uint8_t kVersionTag = 0xa0;          // [0] EXPLICIT
constexpr uint8_t kIssuerUniqueIdTag = 0x81;   // [1] IMPLICIT BIT STRING
constexpr uint8_t kSubjectUniqueIdTag = 0x82;  // [2] IMPLICIT BIT STRING
constexpr uint8_t kExtensionsTag = 0xa3;       // [3] EXPLICIT

// GeneralName (RFC 5280 section 4.2.1.6): [n] IMPLICIT, constructed for
// otherName, x400Address, directoryName and ediPartyName.
constexpr uint8_t kContextSpecific = 0x80;
constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kDnsNameTag = 2;
constexpr uint8_t kIpAddressTag = 7;

// Encoded OID contents: id-ce-subjectAltName 2.5.29.17, id-at-commonName 2.5.4.3.
constexpr std::string_view kSubjectAltNameOid("\x55\x1d\x11", 3);
constexpr std::string_view kCommonNameOid("\x55\x04\x03", 3);

// Walks the elements of one DER encoding in order. Every length is checked
// against what is left before anything is read, so no input makes it read
// outside `data`; the first malformed element ends the walk (ok() false).
class DerReader {
 public:
  explicit DerReader(std::string_view data) : rest_(data) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return rest_.empty(); }

  // The tag of the next element, 0 at the end (no element has tag 0).
  uint8_t PeekTag() const { return rest_.empty() ? 0 : static_cast<uint8_t>(rest_[0]); }

  // Reads the next element, whatever its tag.
  bool Next(uint8_t* tag, std::string_view* contents) {
    if (!ok_ || rest_.empty()) return Fail();
    const auto byte = [this](size_t i) { return static_cast<uint8_t>(rest_[i]); };
    *tag = byte(0);
    // Tag numbers above 30 take more bytes (X.690 8.1.2.4); none is used
    // in the fields read here.
    if ((*tag & 0x1f) == 0x1f) return Fail();
    if (rest_.size() < 2) return Fail();
    size_t length = byte(1);
    size_t header = 2;
    if (length & 0x80) {
      // X.690 10.1: definite form only, in the fewest bytes, so that one
      // certificate has one reading. Four length bytes cover any input
      // we could hold.
      const size_t count = length & 0x7f;
      if (count == 0 || count > 4 || rest_.size() < 2 + count) return Fail();
      if (byte(2) == 0) return Fail();  // a leading zero byte
      length = 0;
      for (size_t i = 0; i < count; ++i) length = length << 8 | byte(2 + i);
      if (length < 0x80) return Fail();  // would fit the short form
      header += count;
    }
    if (length > rest_.size() - header) return Fail();
    *contents = rest_.substr(header, length);
    rest_.remove_prefix(header + length);
    return true;
  }

  // Reads the next element, which must have `tag`.
  bool Expect(uint8_t tag, std::string_view* contents) {
    uint8_t got = 0;
    if (!Next(&got, contents)) return false;
    return got == tag || Fail();
  }

  // Marks the walk as failed: the input is not what the caller expects.
  bool Fail() {
    ok_ = false;
    rest_ = {};
    return false;
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// GeneralNames (RFC 5280 section 4.2.1.6): at least one GeneralName. We
// take dNSName and iPAddress and step over the other choices, but every
// entry must be one of the nine choices with its proper form.
bool ReadAltNames(std::string_view extn_value, CertificateNames* names) {
  DerReader outer(extn_value);
  std::string_view general_names;
  if (!outer.Expect(kSequence, &general_names) || !outer.AtEnd()) return false;
  DerReader entries(general_names);
  if (entries.AtEnd()) return false;  // SIZE (1..MAX)
  while (!entries.AtEnd()) {
    uint8_t tag = 0;
    std::string_view value;
    if (!entries.Next(&tag, &value)) return false;
    if ((tag & 0xc0) != kContextSpecific) return false;
    const uint8_t number = tag & 0x1f;
    const bool constructed = (tag & kConstructed) != 0;
    const bool wants_constructed = number == 0 || number == 3 || number == 4 || number == 5;
    if (number > 8 || constructed != wants_constructed) return false;
    if (number == kDnsNameTag) {
      names->dns_names.emplace_back(value);
    } else if (number == kIpAddressTag) {
      names->ip_addresses.emplace_back(value);
    }
  }
  return true;
}

// A two- or four-byte big-endian code unit string into UTF-8. UCS-2 has no
// surrogates (OpenSSL does not pair them either) and UCS-4 stops at
// U+10FFFF: anything else is not text we can name.
bool AppendWide(std::string_view bytes, size_t width, std::string* out) {
  if (bytes.size() % width != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += width) {
    char32_t c = 0;
    for (size_t k = 0; k < width; ++k) c = c << 8 | static_cast<uint8_t>(bytes[i + k]);
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    AppendUtf8(c, out);
  }
  return true;
}

// One attribute value of the subject as UTF-8. False when it cannot be
// decoded; *skipped when it is of a type that never holds a host name.
bool DecodeDirectoryString(uint8_t tag, std::string_view value, std::string* out, bool* skipped) {
  *skipped = false;
  out->clear();
  switch (tag) {
    case kUtf8String:
      for (size_t i = 0; i < value.size();) {
        size_t size = 0;
        const char32_t c = DecodeUtf8(value.substr(i), &size);
        if (c == 0xfffd && size == 1) return false;  // not UTF-8
        i += size;
      }
      out->assign(value);
      return true;
    case kNumericString:
    case kPrintableString:
    case kIa5String:
    case kVisibleString:
      // Their character sets are within ASCII; a byte outside stays in,
      // for the matcher to refuse the name.
      out->assign(value);
      return true;
    case kTeletexString:
      // What T.61 text means is anyone's guess; OpenSSL reads it as
      // Latin-1, and so do we.
      for (char c : value) AppendUtf8(static_cast<uint8_t>(c), out);
      return true;
    case kBmpString:
      return AppendWide(value, 2, out);
    case kUniversalString:
      return AppendWide(value, 4, out);
    default:
      *skipped = true;
      return true;
  }
}

// Name (RFC 5280 section 4.1.2.4): a SEQUENCE OF RelativeDistinguishedName,
// each a non-empty SET OF AttributeTypeAndValue. Collects the CN values.
bool ReadCommonNames(std::string_view rdn_sequence, std::vector<std::string>* common_names) {
  DerReader rdns(rdn_sequence);
  while (!rdns.AtEnd()) {
    std::string_view rdn;
    if (!rdns.Expect(kSet, &rdn)) return false;
    DerReader attributes(rdn);
    if (attributes.AtEnd()) return false;
    while (!attributes.AtEnd()) {
      std::string_view attribute, type, value;
      if (!attributes.Expect(kSequence, &attribute)) return false;
      DerReader fields(attribute);
      uint8_t value_tag = 0;
      if (!fields.Expect(kOid, &type) || !fields.Next(&value_tag, &value) || !fields.AtEnd()) {
        return false;
      }
      if (type != kCommonNameOid) continue;
      std::string text;
      bool skipped = false;
      if (!DecodeDirectoryString(value_tag, value, &text, &skipped)) return false;
      if (!skipped) common_names->push_back(std::move(text));
    }
  }
  return true;
}

// Extensions (RFC 5280 section 4.1.2.9): the subjectAltName, read once; a
// second one makes the certificate malformed (section 4.2: "MUST NOT
// include more than one instance of a particular extension").
bool ReadExtensions(std::string_view explicit_contents, CertificateNames* names) {
  DerReader outer(explicit_contents);
  std::string_view list;
  if (!outer.Expect(kSequence, &list) || !outer.AtEnd()) return false;
  DerReader extensions(list);
  if (extensions.AtEnd()) return false;  // SIZE (1..MAX)
  bool seen_alt_names = false;
  while (!extensions.AtEnd()) {
    std::string_view extension, oid, critical, value;
    if (!extensions.Expect(kSequence, &extension)) return false;
    DerReader fields(extension);
    if (!fields.Expect(kOid, &oid)) return false;
    if (fields.PeekTag() == kBoolean &&
        (!fields.Expect(kBoolean, &critical) || critical.size() != 1)) {
      return false;
    }
    if (!fields.Expect(kOctetString, &value) || !fields.AtEnd()) return false;
    if (oid != kSubjectAltNameOid) continue;
    if (seen_alt_names) return false;
    seen_alt_names = true;
    if (!ReadAltNames(value, names)) return false;
  }
  return true;
}

bool ReadCertificate(std::string_view der, CertificateNames* names) {
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
  DerReader top(der);
  std::string_view certificate, tbs, unused;
  if (!top.Expect(kSequence, &certificate) || !top.AtEnd()) return false;
  DerReader parts(certificate);
  if (!parts.Expect(kSequence, &tbs) || !parts.Expect(kSequence, &unused) ||
      !parts.Expect(kBitString, &unused) || !parts.AtEnd()) {
    return false;
  }

  // TBSCertificate, field by field; the signature itself is not ours to
  // check (the chain check did that), only where things are.
  DerReader fields(tbs);
  if (fields.PeekTag() == kVersionTag && !fields.Expect(kVersionTag, &unused)) return false;
  std::string_view subject;
  if (!fields.Expect(kInteger, &unused) ||    // serialNumber
      !fields.Expect(kSequence, &unused) ||   // signature
      !fields.Expect(kSequence, &unused) ||   // issuer
      !fields.Expect(kSequence, &unused) ||   // validity
      !fields.Expect(kSequence, &subject) ||  // subject
      !fields.Expect(kSequence, &unused)) {   // subjectPublicKeyInfo
    return false;
  }
  if (fields.PeekTag() == kIssuerUniqueIdTag && !fields.Expect(kIssuerUniqueIdTag, &unused)) {
    return false;
  }
  if (fields.PeekTag() == kSubjectUniqueIdTag && !fields.Expect(kSubjectUniqueIdTag, &unused)) {
    return false;
  }
  if (fields.PeekTag() == kExtensionsTag) {
    std::string_view extensions;
    if (!fields.Expect(kExtensionsTag, &extensions) || !ReadExtensions(extensions, names)) {
      return false;
    }
  }
  if (!fields.AtEnd()) return false;

  // The subject is read whole either way, so that a certificate is
  // malformed or not whatever its alt names say; its CNs only count
  // without a DNS entry (cert_name.h).
  std::vector<std::string> common_names;
  if (!ReadCommonNames(subject, &common_names)) return false;
  if (names->dns_names.empty()) names->common_names = std::move(common_names);
  return true;
}

}  // namespace

bool CertificateNamesFromDer(std::string_view der, CertificateNames* names) {
  *names = CertificateNames();
  if (ReadCertificate(der, names)) return true;
  *names = CertificateNames();
  return false;
}

}  // namespace quillrelay::tls
