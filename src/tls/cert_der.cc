#include "tls/cert_der.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "tls/der_reader.h"

namespace quillrelay::tls {
namespace {

// GeneralName (RFC 5280 section 4.2.1.6): [n] IMPLICIT, constructed for
// otherName, x400Address, directoryName and ediPartyName.
constexpr uint8_t kContextSpecific = 0x80;
constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kDnsNameTag = 2;
constexpr uint8_t kIpAddressTag = 7;

// Encoded OID contents: id-ce-subjectAltName 2.5.29.17, id-at-commonName 2.5.4.3.
constexpr std::string_view kSubjectAltNameOid("\x55\x1d\x11", 3);
constexpr std::string_view kCommonNameOid("\x55\x04\x03", 3);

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
      return AppendWideString(value, 2, out);
    case kUniversalString:
      return AppendWideString(value, 4, out);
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
  // TBSCertificate, field by field; the signature itself is not ours to
  // check (the chain check did that), only where things are.
  std::string_view tbs, subject_element, subject, unused;
  if (!CertificateTbs(der, &tbs)) return false;
  DerReader fields(tbs);
  if (!ReadThroughSubject(&fields, &subject_element) ||
      !DerReader(subject_element).Expect(kSequence, &subject) ||
      !fields.Expect(kSequence, &unused)) {  // subjectPublicKeyInfo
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
