#include "tls/cert_bundle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/ascii.h"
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

// No certificate comes near it (the largest of the public roots are about
// 2 KiB; a TLS peer's whole chain is held under 100 KiB by OpenSSL), so a
// block beyond it is no plain bundle's: OpenSSL reads that file itself,
// and our reader's memory stays bounded. 48 KiB, 64 KiB of Base64.
constexpr size_t kMaxCertificate = 48 * 1024;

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
constexpr char kNameSpaces[] = " \t\n\v\f\r";
bool IsNameSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsAscii(std::string_view s) {
  uint8_t any = 0;
  for (char c : s) any |= static_cast<uint8_t>(c);
  return any < 0x80;
}

// One attribute value in canonical form, appended to *out as the element
// the canonical encoding holds. *text and *folded are scratch.
bool AppendCanonicalValue(uint8_t tag, std::string_view value, std::string* text,
                          std::string* folded, std::string* out) {
  std::string_view utf8 = value;  // ASCII reads the same in every type here
  switch (tag) {
    case kUtf8String:
      for (size_t i = 0; !IsAscii(value) && i < value.size();) {
        size_t size = 0;
        if (DecodeUtf8(value.substr(i), &size) == 0xfffd && size == 1) return false;
        i += size;
      }
      break;
    case kPrintableString:
    case kTeletexString:
    case kIa5String:
      if (IsAscii(value)) break;
      text->clear();
      for (char c : value) AppendUtf8(static_cast<uint8_t>(c), text);
      utf8 = *text;
      break;
    case kBmpString:
    case kUniversalString:
      text->clear();
      if (!AppendWideString(value, tag == kBmpString ? 2 : 4, text)) return false;
      utf8 = *text;
      break;
    case kNumericString:
      // Not one of the types OpenSSL folds: kept as it came.
      AppendDer(tag, value, out);
      return true;
    default:
      return false;
  }
  utf8 = Trim(utf8, kNameSpaces);
  folded->resize(utf8.size());
  char* to = folded->data();
  for (size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    if (IsNameSpace(c)) {
      *to++ = ' ';
      while (IsNameSpace(utf8[i])) ++i;  // the last byte is no space
      continue;
    }
    *to++ = AsciiLowerChar(c);
    ++i;
  }
  folded->resize(static_cast<size_t>(to - folded->data()));
  AppendDer(kUtf8String, *folded, out);
  return true;
}

// DER's order for the members of a SET OF (X.690 11.6) as OpenSSL sorts
// them: by their encodings' bytes, a prefix first.
bool DerLess(std::string_view a, std::string_view b) {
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

// The same digits already in place in a group's 24 bits, one table for
// each of the four positions, kNotDigit set for anything but a digit: a
// group is decoded by or-ing four lookups, and checked with one test.
constexpr uint32_t kNotDigit = 0x80000000u;
constexpr std::array<std::array<uint32_t, 256>, 4> kPlacedDigits = [] {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const int8_t digit = kBase64Digits[static_cast<size_t>(c)];
      t[static_cast<size_t>(place)][static_cast<size_t>(c)] =
          digit < 0 ? kNotDigit : static_cast<uint32_t>(digit) << (18 - 6 * place);
    }
  }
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
  std::string text, folded, value, members;
  std::vector<std::string_view> sorted;
  while (!sets.AtEnd()) {
    std::string_view rdn;
    if (!sets.Expect(kSet, &rdn)) return false;
    DerReader attributes(rdn);
    if (attributes.AtEnd()) return false;
    members.clear();
    size_t count = 0;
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
      if (!AppendCanonicalValue(tag, raw, &text, &folded, &value)) return false;
      AppendDer(kSequence, value, &members);
      ++count;
    }
    AppendDerHeader(kSet, members.size(), canonical);
    if (count == 1) {
      canonical->append(members);
      continue;
    }
    // A multi-valued RDN: its members one by one, in DER order.
    sorted.clear();
    DerReader each(members);
    while (!each.AtEnd()) {
      const std::string_view rest = each.rest();
      std::string_view unused;
      uint8_t tag = 0;
      each.Next(&tag, &unused);
      sorted.push_back(rest.substr(0, rest.size() - each.rest().size()));
    }
    std::sort(sorted.begin(), sorted.end(), DerLess);
    for (std::string_view m : sorted) canonical->append(m);
  }
  return true;
}

bool CertificateSubjectFromDer(std::string_view der, std::string_view* subject) {
  std::string_view tbs;
  if (!CertificateTbs(der, &tbs)) return false;
  DerReader fields(tbs);
  return ReadThroughSubject(&fields, subject);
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
  return !line.empty() && Base64(line) && der_.size() <= kMaxCertificate;
}

bool PemCertificateReader::Base64(std::string_view text) {
  const auto* digits = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  if (quantum_size_ == 0 && !padded_) {
    // Whole groups of four plain digits, nearly all of a bundle, three
    // bytes at a time; padding and anything wrong go the careful way below.
    const size_t groups = text.size() / 4;
    const size_t had = der_.size();
    der_.resize(had + groups * 3);
    char* out = der_.data() + had;
    for (; i < groups * 4; i += 4) {
      const uint32_t v = kPlacedDigits[0][digits[i]] | kPlacedDigits[1][digits[i + 1]] |
                         kPlacedDigits[2][digits[i + 2]] | kPlacedDigits[3][digits[i + 3]];
      if ((v & kNotDigit) != 0) break;
      out[0] = static_cast<char>(v >> 16);
      out[1] = static_cast<char>(v >> 8);
      out[2] = static_cast<char>(v);
      out += 3;
    }
    der_.resize(static_cast<size_t>(out - der_.data()));
  }
  for (; i < text.size(); ++i) {
    const int8_t digit = kBase64Digits[digits[i]];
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
