#include "tls/cert_bundle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "tls/der_reader.h"

namespace quillrelay::tls {
namespace {

// OpenSSL reads PEM in lines of at most 254 bytes and cuts longer ones
// into pieces that it looks at one by one; ours never come near that.
constexpr size_t kMaxLine = 200;
// Far above any real subject, and well below the size at which OpenSSL
// stops reading a name.
constexpr size_t kMaxName = 64 * 1024;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kMarker = "-----";
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

void AppendDerHeader(uint8_t tag, size_t length, std::string* out) {
  out->push_back(static_cast<char>(tag));
  if (length < 0x80) {
    out->push_back(static_cast<char>(length));
    return;
  }
  int bytes = 0;
  for (size_t n = length; n != 0; n >>= 8) ++bytes;
  out->push_back(static_cast<char>(0x80 | bytes));
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(length >> (8 * i)));
}

void AppendDer(uint8_t tag, std::string_view contents, std::string* out) {
  AppendDerHeader(tag, contents.size(), out);
  out->append(contents);
}

// As OpenSSL decodes an object identifier: at least one byte, no
// subidentifier padded with a leading 0x80, the last one complete.
bool ValidObjectIdentifier(std::string_view oid) {
  if (oid.empty() || (static_cast<uint8_t>(oid.back()) & 0x80) != 0) return false;
  for (size_t i = 0; i < oid.size(); ++i) {
    const bool starts_subidentifier = i == 0 || (static_cast<uint8_t>(oid[i - 1]) & 0x80) == 0;
    if (starts_subidentifier && static_cast<uint8_t>(oid[i]) == 0x80) return false;
  }
  return true;
}

// OpenSSL's white space in names: HT, LF, VT, FF, CR and the blank.
bool IsNameSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One attribute value in canonical form, appended to *out as the element
// the canonical encoding holds.
bool AppendCanonicalValue(uint8_t tag, std::string_view value, std::string* text,
                          std::string* out) {
  text->clear();
  switch (tag) {
    case kUtf8String:
      for (size_t i = 0; i < value.size();) {
        size_t size = 0;
        if (DecodeUtf8(value.substr(i), &size) == 0xfffd && size == 1) return false;
        i += size;
      }
      text->assign(value);
      break;
    case kPrintableString:
    case kTeletexString:
    case kIa5String:
      for (char c : value) AppendUtf8(static_cast<uint8_t>(c), text);
      break;
    case kBmpString:
      if (!AppendWideString(value, 2, text)) return false;
      break;
    case kUniversalString:
      if (!AppendWideString(value, 4, text)) return false;
      break;
    case kNumericString:
      // Not one of the types OpenSSL folds: kept as it came.
      AppendDer(tag, value, out);
      return true;
    default:
      return false;
  }
  std::string_view rest(*text);
  while (!rest.empty() && IsNameSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsNameSpace(rest.back())) rest.remove_suffix(1);
  std::string folded;
  folded.reserve(rest.size());
  for (size_t i = 0; i < rest.size();) {
    const char c = rest[i];
    if (IsNameSpace(c)) {
      folded.push_back(' ');
      while (IsNameSpace(rest[i])) ++i;  // the last byte is no space
      continue;
    }
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    ++i;
  }
  AppendDer(kUtf8String, folded, out);
  return true;
}

// DER's order for the members of a SET OF (X.690 11.6) as OpenSSL sorts
// them: by their encodings' bytes, a prefix first.
bool DerLess(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  const int order = std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

// Base64 digits by character: 0..63, kPad for '=', kBad otherwise.
constexpr int8_t kPad = -2;
constexpr int8_t kBad = -1;
constexpr std::array<int8_t, 256> kBase64Digits = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  t['='] = kPad;
  return t;
}();

}  // namespace

bool CanonicalNameFromDer(std::string_view name, std::string* canonical) {
  canonical->clear();
  if (name.size() > kMaxName) return false;
  // Name ::= SEQUENCE OF RelativeDistinguishedName, each a SET OF
  // AttributeTypeAndValue ::= SEQUENCE { type OID, value ANY }.
  DerReader top(name);
  std::string_view rdns;
  if (!top.Expect(kSequence, &rdns) || !top.AtEnd()) return false;
  DerReader sets(rdns);
  std::vector<std::string> members;
  std::string text, value;
  while (!sets.AtEnd()) {
    std::string_view rdn;
    if (!sets.Expect(kSet, &rdn)) return false;
    DerReader attributes(rdn);
    if (attributes.AtEnd()) return false;
    members.clear();
    size_t length = 0;
    while (!attributes.AtEnd()) {
      std::string_view attribute, type, raw;
      uint8_t tag = 0;
      if (!attributes.Expect(kSequence, &attribute)) return false;
      DerReader fields(attribute);
      if (!fields.Expect(kOid, &type) || !fields.Next(&tag, &raw) || !fields.AtEnd() ||
          !ValidObjectIdentifier(type)) {
        return false;
      }
      value.clear();
      AppendDer(kOid, type, &value);
      if (!AppendCanonicalValue(tag, raw, &text, &value)) return false;
      std::string member;
      AppendDer(kSequence, value, &member);
      length += member.size();
      members.push_back(std::move(member));
    }
    std::sort(members.begin(), members.end(), DerLess);
    AppendDerHeader(kSet, length, canonical);
    for (const std::string& m : members) canonical->append(m);
  }
  return true;
}

bool CertificateSubjectFromDer(std::string_view der, std::string_view* subject) {
  DerReader top(der);
  std::string_view certificate, tbs, unused;
  if (!top.Expect(kSequence, &certificate) || !top.AtEnd()) return false;
  DerReader parts(certificate);
  if (!parts.Expect(kSequence, &tbs) || !parts.Expect(kSequence, &unused) ||
      !parts.Expect(kBitString, &unused) || !parts.AtEnd()) {
    return false;
  }
  DerReader fields(tbs);
  if (fields.PeekTag() == kVersionTag && !fields.Expect(kVersionTag, &unused)) return false;
  if (!fields.Expect(kInteger, &unused) ||   // serialNumber
      !fields.Expect(kSequence, &unused) ||  // signature
      !fields.Expect(kSequence, &unused) ||  // issuer
      !fields.Expect(kSequence, &unused)) {  // validity
    return false;
  }
  const std::string_view at_subject = fields.rest();
  if (!fields.Expect(kSequence, &unused)) return false;
  *subject = at_subject.substr(0, at_subject.size() - fields.rest().size());
  return true;
}

PemCertificateReader::PemCertificateReader(Visit visit) : visit_(std::move(visit)) {}

bool PemCertificateReader::Fail() {
  failed_ = true;
  partial_.clear();
  partial_.shrink_to_fit();
  der_.clear();
  der_.shrink_to_fit();
  return false;
}

bool PemCertificateReader::Feed(std::string_view bytes) {
  if (failed_) return false;
  // An empty view may have no data at all, which memchr must not be given.
  if (bytes.empty()) return true;
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return Fail();
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (found == nullptr) {
      if (partial_.size() + bytes.size() > kMaxLine) return Fail();
      partial_.append(bytes);
      offset_ += bytes.size();
      return true;
    }
    const size_t through = static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
    const uint64_t begin = offset_ - partial_.size();
    offset_ += through;
    if (partial_.size() + through > kMaxLine) return Fail();
    std::string_view line;
    if (partial_.empty()) {
      line = bytes.substr(0, through - 1);
    } else {
      partial_.append(bytes.substr(0, through - 1));
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!Line(line, begin, offset_)) return Fail();
    partial_.clear();
    bytes.remove_prefix(through);
  }
  return true;
}

bool PemCertificateReader::Finish() {
  if (failed_) return false;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    std::string_view view(line);
    if (view.back() == '\r') view.remove_suffix(1);
    if (!Line(view, offset_ - line.size(), offset_)) return Fail();
  }
  if (in_block_) return Fail();
  return true;
}

bool PemCertificateReader::Line(std::string_view line, uint64_t begin, uint64_t end) {
  if (!in_block_) {
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) return false;
    if (line.substr(0, kMarker.size()) != kMarker) return true;  // commentary
    if (line != kBegin) return false;
    in_block_ = true;
    block_begin_ = begin;
    der_.clear();
    quantum_ = 0;
    quantum_size_ = padding_ = 0;
    padded_ = false;
    return true;
  }
  if (line == kEnd) {
    in_block_ = false;
    if (quantum_size_ != 0 || der_.empty()) return false;
    return visit_(der_, block_begin_, end);
  }
  return !line.empty() && Base64(line);
}

bool PemCertificateReader::Base64(std::string_view text) {
  for (char c : text) {
    const int8_t digit = kBase64Digits[static_cast<uint8_t>(c)];
    if (digit == kBad || padded_) return false;
    if (digit == kPad) {
      // Padding fills the last one or two places of the final group.
      if (quantum_size_ < 2) return false;
      ++padding_;
    } else if (padding_ != 0) {
      return false;
    }
    quantum_ = quantum_ << 6 | static_cast<uint32_t>(digit == kPad ? 0 : digit);
    if (++quantum_size_ < 4) continue;
    const char bytes[3] = {static_cast<char>(quantum_ >> 16), static_cast<char>(quantum_ >> 8),
                           static_cast<char>(quantum_)};
    if (padding_ != 0) {
      // The bits the last digit carries beyond the data must be zero, so
      // that the text has one reading.
      const uint32_t unused = padding_ == 1 ? quantum_ & 0xff : quantum_ & 0xffff;
      if (unused != 0) return false;
      padded_ = true;
    }
    der_.append(bytes, static_cast<size_t>(3 - padding_));
    quantum_ = 0;
    quantum_size_ = 0;
  }
  return true;
}

BundleIndex::BundleIndex()
    : reader_([this](std::string_view der, uint64_t begin, uint64_t end) {
        return Add(der, begin, end);
      }) {}

bool BundleIndex::Add(std::string_view der, uint64_t begin, uint64_t end) {
  std::string_view subject;
  if (!CertificateSubjectFromDer(der, &subject) || !CanonicalNameFromDer(subject, &canonical_)) {
    return false;
  }
  entries_.push_back(Entry{canonical_, BundleBlock{begin, end}});
  return true;
}

bool BundleIndex::Feed(std::string_view bytes) {
  if (reader_.Feed(bytes)) return true;
  entries_.clear();
  return false;
}

bool BundleIndex::Finish() {
  if (!reader_.Finish() || entries_.empty()) {
    entries_.clear();
    entries_.shrink_to_fit();
    return false;
  }
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.subject < b.subject; });
  return true;
}

std::vector<BundleBlock> BundleIndex::Find(std::string_view canonical) const {
  std::vector<BundleBlock> found;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), canonical,
                             [](const Entry& e, std::string_view key) { return e.subject < key; });
  for (; it != entries_.end() && it->subject == canonical; ++it) found.push_back(it->block);
  return found;
}

}  // namespace quillrelay::tls
