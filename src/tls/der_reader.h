// A reader of strict DER (X.690 section 10): definite lengths in the
// fewest bytes, one-byte tags. Shared by the certificate readers so that
// they agree on what one encoding is.
#ifndef QUILLRELAY_TLS_DER_READER_H_
#define QUILLRELAY_TLS_DER_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace quillrelay::tls {

// Universal tags (X.690 section 8.1.2) of the elements our readers meet:
// primitive unless noted.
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

// Walks the elements of one DER encoding in order. Every length is checked
// against what is left before anything is read, so no input makes it read
// outside `data`; the first malformed element ends the walk (ok() false).
class DerReader {
 public:
  explicit DerReader(std::string_view data) : rest_(data) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return rest_.empty(); }
  // What is left to read, for a caller that wants an element's whole
  // encoding, header included.
  std::string_view rest() const { return rest_; }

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

// The TBSCertificate contents of the DER certificate `der`, its outline
// checked: Certificate ::= SEQUENCE { tbsCertificate SEQUENCE,
// signatureAlgorithm SEQUENCE, signatureValue BIT STRING }, nothing after.
// The signature is not checked, only where things are.
inline bool CertificateTbs(std::string_view der, std::string_view* tbs) {
  DerReader top(der);
  std::string_view certificate, unused;
  if (!top.Expect(kSequence, &certificate) || !top.AtEnd()) return false;
  DerReader parts(certificate);
  return parts.Expect(kSequence, tbs) && parts.Expect(kSequence, &unused) &&
         parts.Expect(kBitString, &unused) && parts.AtEnd();
}

// Reads the TBSCertificate fields from the version (optional) through the
// subject, whose whole element (header included) goes to *subject.
inline bool ReadThroughSubject(DerReader* fields, std::string_view* subject) {
  std::string_view unused;
  if (fields->PeekTag() == kVersionTag && !fields->Expect(kVersionTag, &unused)) return false;
  if (!fields->Expect(kInteger, &unused) ||   // serialNumber
      !fields->Expect(kSequence, &unused) ||  // signature
      !fields->Expect(kSequence, &unused) ||  // issuer
      !fields->Expect(kSequence, &unused)) {  // validity
    return false;
  }
  const std::string_view at_subject = fields->rest();
  if (!fields->Expect(kSequence, &unused)) return false;
  *subject = at_subject.substr(0, at_subject.size() - fields->rest().size());
  return true;
}

// A two- or four-byte big-endian code unit string into UTF-8. UCS-2 has no
// surrogates (OpenSSL does not pair them either) and UCS-4 stops at
// U+10FFFF: anything else is not text we can name.
inline bool AppendWideString(std::string_view bytes, size_t width, std::string* out) {
  if (bytes.size() % width != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += width) {
    char32_t c = 0;
    for (size_t k = 0; k < width; ++k) c = c << 8 | static_cast<uint8_t>(bytes[i + k]);
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    AppendUtf8(c, out);
  }
  return true;
}

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_DER_READER_H_
