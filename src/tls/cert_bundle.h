// Certificates of a PEM bundle file found by subject without decoding them.
// A bundle is read once into an index of canonical subject names and the
// place of each certificate's block, so that a TLS client fully decodes
// only the few certificates a chain asks for rather than every one of some
// 150 at each start. All of it is our own reading, with no system call and
// no OpenSSL: it vouches only for the plain form that the usual tools
// write, and says so otherwise, so that the caller can let OpenSSL read
// the file whole as it always did and nothing a bundle means changes.
#ifndef QUILLRELAY_TLS_CERT_BUNDLE_H_
#define QUILLRELAY_TLS_CERT_BUNDLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillrelay::tls {

// The Name `name` (one DER element, header included) in the canonical form
// under which OpenSSL compares names (X509_NAME_cmp): each attribute value
// of a directory string type turned into UTF-8 (PrintableString,
// TeletexString and IA5String one byte a character, as Latin-1; BMPString
// and UniversalString big endian), stripped of leading
// and trailing ASCII white space, inner runs of it made one blank, ASCII
// letters in lower case, and written as a UTF8String; a NumericString value
// as it is; each RDN's SET re-encoded with its members in DER order; the
// SETs one after the other, without the outer SEQUENCE. Two names are the
// same to OpenSSL exactly when these bytes are.
// False when the name is not strict DER or holds anything we do not read
// exactly as OpenSSL does (an empty RDN, an attribute value of another
// type, VisibleString included, which OpenSSL refuses in a name; text that
// is not valid for its type; an object identifier OpenSSL refuses): then only OpenSSL can say which
// names it equals.
bool CanonicalNameFromDer(std::string_view name, std::string* canonical);

// The subject (a Name element, header included) of the DER certificate
// `der`, read from its outline alone: the Certificate and TBSCertificate
// SEQUENCEs, the fields before the subject, and the signature parts after
// the TBSCertificate. False when that outline is not strict DER or
// anything follows the certificate.
bool CertificateSubjectFromDer(std::string_view der, std::string_view* subject);

// Reads a PEM bundle handed over in pieces of any size, giving each
// certificate's DER to a visitor. It accepts only the plain form:
//   - lines end in LF or CR LF; none is longer than 200 bytes with its
//     ending; no NUL byte anywhere; no line starts with a UTF-8 byte-order
//     mark;
//   - outside a block, a line that does not start with "-----" is
//     commentary, skipped;
//   - a block is the line "-----BEGIN CERTIFICATE-----", one or more lines
//     of Base64 (the standard alphabet only, padding only at the block's
//     end, its unused bits zero, a multiple of four characters in all,
//     at most 65,536 of them: 48 KiB, far beyond any certificate), then
//     the line "-----END CERTIFICATE-----"; the input's last line may
//     lack its ending.
// Anything else (another kind of block such as a TRUSTED CERTIFICATE or a
// CRL, a longer block, a header, a blank or damaged line in a block, an unfinished block,
// blanks around a marker) makes the input not plain. OpenSSL reads every
// plain input the same way, block for block and byte for byte.
class PemCertificateReader {
 public:
  // Called for each certificate in input order with its DER and the
  // place of its block in the input: from the start of its BEGIN line to
  // just after its END line's ending. Returning false makes the input not
  // plain.
  using Visit = std::function<bool(std::string_view der, uint64_t begin, uint64_t end)>;

  explicit PemCertificateReader(Visit visit);

  // The next bytes of the input. False once the input is known not to be
  // plain; later pieces are then ignored.
  bool Feed(std::string_view bytes);

  // The end of the input. True when all of it was plain.
  bool Finish();

 private:
  bool Line(std::string_view line, uint64_t begin, uint64_t end);
  bool Base64(std::string_view text);
  bool Fail();

  Visit visit_;
  bool failed_ = false;
  uint64_t offset_ = 0;  // of the next byte fed
  std::string partial_;  // a line begun in an earlier piece
  bool in_block_ = false;
  uint64_t block_begin_ = 0;
  std::string der_;       // the block's bytes decoded so far
  uint32_t quantum_ = 0;  // Base64 characters of an unfinished group
  int quantum_size_ = 0;
  int padding_ = 0;      // '=' seen in the current group
  bool padded_ = false;  // a padded group ended the data
};

// Where one certificate's block lies in a bundle file.
struct BundleBlock {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The index of a bundle by canonical subject, built from its bytes fed in
// pieces.
class BundleIndex {
 public:
  BundleIndex();
  BundleIndex(const BundleIndex&) = delete;
  BundleIndex& operator=(const BundleIndex&) = delete;

  // As PemCertificateReader's.
  bool Feed(std::string_view bytes);

  // True when the input was a plain bundle of at least one certificate,
  // each with an outline and subject that we read (CertificateSubjectFromDer,
  // CanonicalNameFromDer). Otherwise the index is empty and the caller must
  // let OpenSSL read the file.
  bool Finish();

  // The blocks of the certificates whose subject has the canonical form
  // `canonical`, in input order.
  std::vector<BundleBlock> Find(std::string_view canonical) const;

  size_t CertificateCount() const { return entries_.size(); }

 private:
  struct Entry {
    std::string subject;  // canonical
    BundleBlock block;
  };
  bool Add(std::string_view der, uint64_t begin, uint64_t end);

  PemCertificateReader reader_;
  std::vector<Entry> entries_;  // sorted by subject once finished, stable
  std::string canonical_;       // scratch
};

}  // namespace quillrelay::tls

#endif  // QUILLRELAY_TLS_CERT_BUNDLE_H_
