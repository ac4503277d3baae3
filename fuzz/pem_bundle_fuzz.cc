// The PEM bundle reader and the index built on it, over fuzzed text, with
// OpenSSL's own PEM reading as the judge. The input is the bundle file.
// It is fed whole, in pieces of one size and in pieces of sizes read from
// the text itself (empty pieces included): all three agree on whether it
// is plain, and on a plain input visit the same certificates at the same
// places. On a plain input OpenSSL reads the same blocks: PEM_read_bio
// gives each, named CERTIFICATE, without header, with the DER we visited,
// its read ending where our block ends, then fails for want of a start
// line; the bytes before each block hold no block for OpenSSL, and the
// block's own bytes hold exactly that one. PEM_X509_INFO_read_bio reads
// the same certificates exactly when each block decodes as one (the same:
// each written out as OpenSSL writes out its own decoding of our DER). The
// index is ready exactly when the input is plain with at least one certificate,
// each with a subject we are sure of, and then finds each certificate's
// subject at the blocks of that subject, in input order.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tls/cert_bundle.h"
#include "tls/der_testing.h"

namespace {

using quillrelay::tls::BundleBlock;
using quillrelay::tls::BundleIndex;
using quillrelay::tls::PemCertificateReader;

using Reading = quillrelay::tls::der_testing::PemReading;
using Visit = quillrelay::tls::der_testing::PemVisit;

// Feeds `text` in pieces whose sizes `next_size` gives by the place they
// start at; a size of zero stands for an empty piece and then a one-byte
// one. Once a piece is refused, every later one is, and so is the end.
template <typename Sizes, typename Sink>
bool FeedInPieces(std::string_view text, Sizes next_size, Sink* sink) {
  bool refused = false;
  for (size_t at = 0; at < text.size();) {
    size_t n = next_size(at);
    if (n == 0) {
      const bool ok = sink->Feed(std::string_view());
      Check(!(refused && ok));
      refused = !ok;
      n = 1;
    }
    n = std::min(n, text.size() - at);
    const bool ok = sink->Feed(text.substr(at, n));
    Check(!(refused && ok));
    refused = !ok;
    at += n;
  }
  const bool plain = sink->Finish();
  Check(!(refused && plain));
  return plain;
}

template <typename Sizes>
Reading Read(std::string_view text, Sizes next_size) {
  Reading r;
  PemCertificateReader reader([&r](std::string_view der, uint64_t begin, uint64_t end) {
    r.visits.push_back(Visit{std::string(der), begin, end});
    return true;
  });
  r.plain = FeedInPieces(text, next_size, &reader);
  return r;
}

struct BioFree {
  BIO* bio;
  ~BioFree() { BIO_free(bio); }
};

bool NoStartLine() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// The blocks OpenSSL reads from `text`, checked against `want` one by one
// (their places relative to `base`), then the end of the blocks.
void CheckOpenSslBlocks(std::string_view text, uint64_t base, const Visit* want, size_t count) {
  BioFree in{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
  Check(in.bio != nullptr);
  for (size_t i = 0;; ++i) {
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(in.bio, &name, &header, &data, &size) != 1) {
      Check(i == count && NoStartLine());
      break;
    }
    Check(i < count);
    Check(std::string_view(name) == "CERTIFICATE" && header[0] == '\0');
    Check(std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(size)) ==
          want[i].der);
    Check(base + text.size() - static_cast<uint64_t>(BIO_pending(in.bio)) == want[i].end);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
}

void CheckOpenSsl(std::string_view text, const std::vector<Visit>& visits) {
  CheckOpenSslBlocks(text, 0, visits.data(), visits.size());
  uint64_t after_last = 0;
  for (const Visit& v : visits) {
    Check(v.begin >= after_last && v.begin < v.end && v.end <= text.size());
    Check(v.begin == 0 || text[v.begin - 1] == '\n');
    CheckOpenSslBlocks(text.substr(after_last, v.begin - after_last), after_last, nullptr, 0);
    CheckOpenSslBlocks(text.substr(v.begin, v.end - v.begin), v.begin, &v, 1);
    after_last = v.end;
  }

  // The certificates each block decodes to, as X509_INFO reading wants.
  // OpenSSL writes a certificate out again from what it decoded, not as
  // the bytes came (a BIT STRING's unused bits are cleared, for one), so
  // each is compared with its own decoding of the block we visited.
  bool all_decode = true;
  std::vector<std::string> encodings;
  for (const Visit& v : visits) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(v.der.size()));
    all_decode = all_decode && cert != nullptr;
    if (cert != nullptr) {
      unsigned char* der = nullptr;
      const int size = i2d_X509(cert, &der);
      Check(size >= 0);
      encodings.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(size));
      OPENSSL_free(der);
    }
    X509_free(cert);
  }
  BioFree in{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
  Check(in.bio != nullptr);
  ERR_clear_error();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.bio, nullptr, nullptr, nullptr);
  Check((infos != nullptr) == all_decode);
  if (infos != nullptr) {
    Check(static_cast<size_t>(sk_X509_INFO_num(infos)) == visits.size());
    for (size_t i = 0; i < visits.size(); ++i) {
      const X509_INFO* info = sk_X509_INFO_value(infos, static_cast<int>(i));
      Check(info->x509 != nullptr && info->crl == nullptr && info->x_pkey == nullptr);
      unsigned char* der = nullptr;
      const int size = i2d_X509(info->x509, &der);
      Check(size >= 0 && std::string_view(reinterpret_cast<char*>(der),
                                          static_cast<size_t>(size)) == encodings[i]);
      OPENSSL_free(der);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
}

template <typename Sizes>
void CheckIndex(std::string_view text, const Reading& reading, Sizes next_size) {
  std::vector<std::string> subjects;
  bool all_sure = reading.plain && !reading.visits.empty();
  for (const Visit& v : reading.visits) {
    std::string_view subject;
    std::string canonical;
    all_sure = all_sure && quillrelay::tls::CertificateSubjectFromDer(v.der, &subject) &&
               quillrelay::tls::CanonicalNameFromDer(subject, &canonical);
    subjects.push_back(canonical);
  }
  BundleIndex index;
  Check(FeedInPieces(text, next_size, &index) == all_sure);
  if (!all_sure) {
    Check(index.CertificateCount() == 0);
    for (const std::string& s : subjects) Check(index.Find(s).empty());
    return;
  }
  Check(index.CertificateCount() == reading.visits.size());
  for (const std::string& s : subjects) {
    const std::vector<BundleBlock> found = index.Find(s);
    size_t k = 0;
    for (size_t j = 0; j < subjects.size(); ++j) {
      if (subjects[j] != s) continue;
      Check(k < found.size() && found[k].begin == reading.visits[j].begin &&
            found[k].end == reading.visits[j].end);
      ++k;
    }
    Check(k == found.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = [size](size_t) { return size; };
  const size_t step = size % 31 + 1;
  const auto fixed = [step](size_t) { return step; };
  const auto varied = [data](size_t at) { return static_cast<size_t>(data[at] % 67); };

  const Reading reference = Read(text, whole);
  const Reading by_step = Read(text, fixed);
  const Reading by_text = Read(text, varied);
  Check(by_step.plain == reference.plain && by_text.plain == reference.plain);
  if (reference.plain) {
    Check(by_step.visits == reference.visits && by_text.visits == reference.visits);
    CheckOpenSsl(text, reference.visits);
  }
  CheckIndex(text, reference, varied);
  return 0;
}
