// Our canonical form of certificate names against OpenSSL's own, which
// the bundle index stands in for. The first byte chooses what the rest is:
//   0: one DER Name;
//   1: two DER Names one after the other (the first ends where OpenSSL's
//      decoder stops reading it; half the bytes each when it cannot);
//   2: a DER certificate, whose subject is taken from its outline.
// Whenever CanonicalNameFromDer is sure of a name, OpenSSL decodes exactly
// those bytes as a name, its name hash is the one of our canonical bytes,
// and it finds the name equal to the Name made of our canonical bytes
// (which are their own canonical form): X509_NAME_cmp compares the full
// canonical encodings, so that is byte for byte. Of two names both sure,
// ours are equal exactly when OpenSSL's compare says so. A certificate
// subject we read is a run of the input, equal to the subject OpenSSL
// decodes whenever it decodes the certificate.
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tls/cert_bundle.h"

namespace {

using quillrelay::tls::CanonicalNameFromDer;

struct Name {
  X509_NAME* name = nullptr;
  size_t used = 0;  // bytes the decoder read
  explicit Name(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* start = p;
    name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    if (name != nullptr) used = static_cast<size_t>(p - start);
  }
  ~Name() { X509_NAME_free(name); }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
};

// A SEQUENCE holding `contents`, its length in the fewest bytes.
std::string SequenceOf(std::string_view contents) {
  std::string out(1, '\x30');
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    int bytes = 0;
    for (size_t v = n; v != 0; v >>= 8) ++bytes;
    out.push_back(static_cast<char>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  out.append(contents);
  return out;
}

// OpenSSL's name hash: the first four bytes of SHA-1 over the canonical
// encoding, little endian.
unsigned long HashOf(std::string_view canonical) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), md);
  return (static_cast<unsigned long>(md[0]) | static_cast<unsigned long>(md[1]) << 8 |
          static_cast<unsigned long>(md[2]) << 16 | static_cast<unsigned long>(md[3]) << 24) &
         0xffffffffUL;
}

// Checks one name; true with *canonical set when we are sure of it.
bool CheckName(std::string_view der, std::string* canonical) {
  if (!CanonicalNameFromDer(der, canonical)) return false;
  const Name theirs(der);
  Check(theirs.name != nullptr && theirs.used == der.size());
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(theirs.name, nullptr, nullptr, &ok);
  Check(ok == 1 && hash == HashOf(*canonical));
  const std::string rebuilt = SequenceOf(*canonical);
  const Name again(rebuilt);
  Check(again.name != nullptr && again.used == rebuilt.size());
  Check(X509_NAME_cmp(theirs.name, again.name) == 0);
  // Our canonical bytes are a fixed point: canonical names stay put.
  std::string twice;
  Check(CanonicalNameFromDer(rebuilt, &twice) && twice == *canonical);
  return true;
}

void CheckCertificate(std::string_view der) {
  std::string_view subject;
  const bool read = quillrelay::tls::CertificateSubjectFromDer(der, &subject);
  if (read) {
    Check(subject.data() >= der.data() &&
          subject.data() + subject.size() <= der.data() + der.size());
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert != nullptr && read) {
    unsigned char* theirs = nullptr;
    const int size = i2d_X509_NAME(X509_get_subject_name(cert), &theirs);
    Check(size >= 0 &&
          std::string_view(reinterpret_cast<char*>(theirs), static_cast<size_t>(size)) == subject);
    OPENSSL_free(theirs);
  }
  X509_free(cert);
  std::string canonical;
  if (read) CheckName(subject, &canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string first, second;
  switch (data[0] % 3) {
    case 0:
      CheckName(rest, &first);
      break;
    case 1: {
      const Name split(rest);
      const size_t cut = split.name != nullptr ? split.used : rest.size() / 2;
      const std::string_view a = rest.substr(0, cut), b = rest.substr(cut);
      const bool sure_a = CheckName(a, &first);
      const bool sure_b = CheckName(b, &second);
      if (sure_a && sure_b) {
        const Name na(a), nb(b);
        Check((first == second) == (X509_NAME_cmp(na.name, nb.name) == 0));
      }
      break;
    }
    default:
      CheckCertificate(rest);
      break;
  }
  return 0;
}
