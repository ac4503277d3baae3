/*
 * Tests PemCertificateReader, CanonicalNameFromDer and BundleIndex against hand-built PEM text and
 * DER names. The Read helper drives the reader's Feed-then-Finish sequence, cutting the text into
 * pieces of a chosen size and recording each visit's DER bytes with its begin and end offsets.
 * Most cases run under many cuttings, down to one byte per piece, so that the verdict and the
 * visits are shown not to depend on where pieces end. The BundleIndex tests compare Find results
 * against offsets computed from the lengths of the blocks written before each one.
 */
#include "tls/cert_bundle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/der_testing.h"

namespace quillrelay::tls {
namespace {

using namespace der_testing;  // NOLINT: the DER writer of these tests

using Reading = quillrelay::tls::der_testing::PemReading;
using Visit = quillrelay::tls::der_testing::PemVisit;

// Reads `text` in pieces of `piece` bytes (all of it at once for 0).
Reading Read(std::string_view text, size_t piece = 0) {
  Reading r;
  // Every visit is accepted here; a visitor returning false stops the reader, as
  // RefusedVisitMakesInputNotPlain shows.
  PemCertificateReader reader([&r](std::string_view der, uint64_t begin, uint64_t end) {
    r.visits.push_back(Visit{std::string(der), begin, end});
    return true;
  });
  // One piece longer than the text makes the single substr below take all of it; for empty text
  // the loop feeds nothing and only Finish runs.
  if (piece == 0) piece = text.size() + 1;
  // substr clamps at the end, so the last piece may be shorter: 10 bytes in pieces of 4 go in as
  // 4, 4 and 2.
  for (size_t at = 0; at < text.size(); at += piece) reader.Feed(text.substr(at, piece));
  // The verdict is taken from Finish alone, after every piece; Feed results are not looked at
  // here.
  r.plain = reader.Finish();
  return r;
}

// DER of no meaning to the reader, and its Base64 with padding of each
// length: 30 03 02 01 01, 30 00, 30 01 00.
const std::string kOnePad = "MAMCAQE=";
const std::string kTwoPads = "MAA=";
const std::string kNoPad = "MAEA";
const std::string kOnePadDer("\x30\x03\x02\x01\x01", 5);

// Each of the three lines ends with `eol`, the END line included, so a block built with "\r\n"
// ends in CR LF.
std::string Block(std::string_view data, std::string_view eol = "\n") {
  return "-----BEGIN CERTIFICATE-----" + std::string(eol) + std::string(data) + std::string(eol) +
         "-----END CERTIFICATE-----" + std::string(eol);
}

// A block longer than any certificate is no plain bundle's, however it is
// cut into pieces: the reader's memory stays bounded.
TEST(PemCertificateReaderTest, BlocksAreBoundedAt48KiB) {
  // Base64 of `bytes` zero bytes (all 'A', a multiple of three bytes) in
  // lines of 64.
  auto zeros = [](size_t bytes) {
    // Four digits stand for three bytes, so 49152 bytes give 65536 'A's, each decoding to six zero
    // bits.
    const std::string digits(bytes / 3 * 4, 'A');
    std::string lines;
    // Lines of 64 digits keep every line short, so only the total size of the block is under test.
    for (size_t at = 0; at < digits.size(); at += 64) lines += digits.substr(at, 64) + "\n";
    // Drops the final LF, since Block adds its own line ending after the data.
    lines.pop_back();
    return lines;
  };
  struct Case {
    const char* what;
    size_t bytes;
    bool plain;
  };
  // 49152 bytes is exactly 48 KiB and is read; 49155, the next multiple of three, is refused, as
  // is a megabyte.
  const Case cases[] = {
      {"49,152 bytes: 65,536 digits", 49152, true},
      {"49,155 bytes: 65,540 digits", 49155, false},
      {"a megabyte", 1024 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The small block after the large one shows, for plain input, that reading carries on past a
    // block at the bound.
    const std::string input = "# big\n" + Block(zeros(c.bytes)) + Block(kOnePad);
    // The whole input at once and two piece sizes must all give the same verdict and visits.
    for (size_t piece : {size_t{0}, size_t{1000}, size_t{16384}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const Reading r = Read(input, piece);
      EXPECT_EQ(r.plain, c.plain);
      if (c.plain) {
        ASSERT_EQ(r.visits.size(), 2u);
        // All-'A' data decodes to zero bytes, so the first visit is exactly c.bytes NULs.
        EXPECT_EQ(r.visits[0].der, std::string(c.bytes, '\0'));
        EXPECT_EQ(r.visits[1].der, kOnePadDer);
      }
    }
  }
}

// Each input is judged plain or not, both when read whole and when fed in pieces of every size
// from 1 to its length.
TEST(PemCertificateReaderTest, TellsPlainInputFromWhatOnlyOpenSslMayRead) {
  const std::string block = Block(kOnePad);
  struct Case {
    const char* what;
    std::string input;
    bool plain;
    std::vector<std::string> ders;  // when plain
  };
  // Line-length cases count the line ending: 199 bytes plus LF, or 198 plus CR LF, make 200 and
  // pass, while 200 plus LF makes 201 and fails. The empty-block input keeps only the first 28
  // bytes of Block(""), the 27-byte BEGIN marker and its LF, so no blank line stands between the
  // markers.
  const std::vector<Case> cases = {
      {"LF endings", block, true, {kOnePadDer}},
      {"CR LF endings", Block(kOnePad, "\r\n"), true, {kOnePadDer}},
      {"last line without ending", block.substr(0, block.size() - 1), true, {kOnePadDer}},
      {"last line CR without LF", block.substr(0, block.size() - 1) + "\r", true, {kOnePadDer}},
      {"commentary around blocks",
       "# Example Root\nsubject=CN = x\n\n" + block + "between\n" + Block(kTwoPads) + "after",
       true,
       {kOnePadDer, std::string("\x30\x00", 2)}},
      {"data in several lines", Block("MAMC\nAQE="), true, {kOnePadDer}},
      {"no padding needed", Block(kNoPad), true, {std::string("\x30\x01\x00", 3)}},
      {"empty file", "", true, {}},
      {"commentary only", "just words\n-- not a marker\n", true, {}},
      {"line of 200 bytes", std::string(199, 'x') + "\n" + block, true, {kOnePadDer}},
      {"line of 200 bytes with CR LF", std::string(198, 'x') + "\r\n" + block, true, {kOnePadDer}},
      {"line of 201 bytes", std::string(200, 'x') + "\n" + block, false, {}},
      {"last line of 201 bytes", block + std::string(201, 'x'), false, {}},
      {"NUL in commentary", std::string("a\0b\n", 4) + block, false, {}},
      {"byte-order mark", "\xef\xbb\xbf" + block, false, {}},
      {"byte-order mark on a commentary line", "\xef\xbb\xbfwords\n" + block, false, {}},
      {"TRUSTED CERTIFICATE",
       "-----BEGIN TRUSTED CERTIFICATE-----\n" + kOnePad + "\n-----END TRUSTED CERTIFICATE-----\n",
       false,
       {}},
      {"X509 CRL",
       block + "-----BEGIN X509 CRL-----\n" + kOnePad + "\n-----END X509 CRL-----\n",
       false,
       {}},
      {"END marker outside a block", "-----END CERTIFICATE-----\n", false, {}},
      {"Proc-Type header", Block("Proc-Type: 4,ENCRYPTED\n\n" + kOnePad), false, {}},
      {"blank line in a block", Block("MAMC\n\nAQE="), false, {}},
      {"blank line after BEGIN", Block("\n" + kOnePad), false, {}},
      {"bad Base64 character", Block("MAMC*QE="), false, {}},
      {"URL-safe Base64", Block("MA-_AQE="), false, {}},
      {"blank in the data", Block("MAMC AQE="), false, {}},
      {"non-zero pad bits, one pad", Block("MAMCAQF="), false, {}},
      {"non-zero pad bits, two pads", Block("MB=="), false, {}},
      {"missing padding", Block("MAMCAQE"), false, {}},
      {"'=' in the middle", Block("MA=CAQE="), false, {}},
      {"data after padding", Block("MAA=\nMAEA"), false, {}},
      {"three pads", Block("M==="), false, {}},
      {"empty block", Block("").substr(0, 28) + "-----END CERTIFICATE-----\n", false, {}},
      {"unterminated block", "-----BEGIN CERTIFICATE-----\n" + kOnePad + "\n", false, {}},
      {"blank after BEGIN marker",
       "-----BEGIN CERTIFICATE----- \n" + kOnePad + "\n-----END CERTIFICATE-----\n",
       false,
       {}},
      {"blank after END marker",
       "-----BEGIN CERTIFICATE-----\n" + kOnePad + "\n-----END CERTIFICATE----- \n",
       false,
       {}},
      {"tab before BEGIN marker", "\t" + block, false, {}},
      {"lone CR ending the BEGIN line",
       "-----BEGIN CERTIFICATE-----\r" + kOnePad + "\n-----END CERTIFICATE-----\n",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading whole = Read(c.input);
    EXPECT_EQ(whole.plain, c.plain);
    if (c.plain) {
      std::vector<std::string> ders;
      for (const Visit& v : whole.visits) ders.push_back(v.der);
      // Only the DER is compared against the table; offsets are compared between whole and cut
      // reads below.
      EXPECT_EQ(ders, c.ders);
    }
    // The verdict and the visits do not depend on how the input is cut.
    for (size_t piece = 1; piece <= c.input.size(); ++piece) {
      const Reading cut = Read(c.input, piece);
      ASSERT_EQ(cut.plain, whole.plain) << "pieces of " << piece;
      if (c.plain) {
        // Visits must agree in DER and in begin and end, which are offsets into the whole input,
        // not into a piece.
        ASSERT_EQ(cut.visits, whole.visits) << "pieces of " << piece;
      }
    }
  }
}

TEST(PemCertificateReaderTest, BlockPlacesRunFromBeginLineToEndLineEnding) {
  const std::string first = Block(kOnePad);
  const std::string second = Block(kTwoPads, "\r\n");
  // Dropping the last byte removes the END line's LF, so the third block ends at the end of the
  // input.
  const std::string third = Block(kNoPad).substr(0, Block(kNoPad).size() - 1);  // no final LF
  // "# roots\n" is 8 bytes, so the first block starts at 8; "x\r\n" puts 3 bytes between the first
  // and second blocks, and the third follows the second directly.
  const std::string input = "# roots\n" + first + "x\r\n" + second + third;
  const Reading r = Read(input);
  ASSERT_TRUE(r.plain);
  ASSERT_EQ(r.visits.size(), 3u);
  EXPECT_EQ(r.visits[0].begin, 8u);
  // A block ends after the line ending of its END line, one LF here.
  EXPECT_EQ(r.visits[0].end, 8u + first.size());
  EXPECT_EQ(r.visits[1].begin, 8u + first.size() + 3);
  // With CR LF endings the end covers both bytes of the last one.
  EXPECT_EQ(r.visits[1].end, r.visits[1].begin + second.size());
  EXPECT_EQ(r.visits[2].begin, r.visits[1].end);
  // Without a final line ending the block ends at the end of the input.
  EXPECT_EQ(r.visits[2].end, input.size());
  const std::vector<std::string> blocks = {first, second, third};
  for (size_t i = 0; i < 3; ++i) {
    // Each [begin, end) slice of the input is exactly one block as built, with the commentary
    // between blocks left out.
    EXPECT_EQ(input.substr(r.visits[i].begin, r.visits[i].end - r.visits[i].begin), blocks[i]);
  }
}

TEST(PemCertificateReaderTest, EmptyPiecesChangeNothing) {
  const std::string input = "# a\n" + Block(kOnePad);
  Reading r;
  PemCertificateReader reader([&r](std::string_view der, uint64_t begin, uint64_t end) {
    r.visits.push_back(Visit{std::string(der), begin, end});
    return true;
  });
  // A default view has no data pointer at all.
  EXPECT_TRUE(reader.Feed(std::string_view()));
  // Each byte goes in alone with an empty piece after it, and every Feed must still return true.
  for (char c : input) {
    EXPECT_TRUE(reader.Feed(std::string_view(&c, 1)));
    EXPECT_TRUE(reader.Feed(std::string_view()));
  }
  EXPECT_TRUE(reader.Finish());
  // Same DER and offsets as one whole read; the block starts at 4, just after "# a\n".
  EXPECT_EQ(r.visits, Read(input).visits);
  ASSERT_EQ(r.visits.size(), 1u);
  EXPECT_EQ(r.visits[0].begin, 4u);
}

TEST(PemCertificateReaderTest, RefusedVisitMakesInputNotPlain) {
  int visits = 0;
  PemCertificateReader reader([&visits](std::string_view, uint64_t, uint64_t) {
    ++visits;
    return false;
  });
  // Both blocks arrive in one Feed, yet the count below is one: the first refusal stops the visits
  // at once.
  EXPECT_FALSE(reader.Feed(Block(kOnePad) + Block(kTwoPads)));
  // Once a visit is refused, later input, even commentary alone, keeps returning false, and so
  // does Finish.
  EXPECT_FALSE(reader.Feed("# more\n"));
  EXPECT_FALSE(reader.Finish());
  EXPECT_EQ(visits, 1);
}

// The canonical form spelled out: each value a UTF8String, folded; each
// SET's members in DER order; no outer SEQUENCE.
TEST(CanonicalNameTest, FoldsValuesAndSortsSets) {
  struct Case {
    const char* what;
    std::string name;
    std::string canonical;
  };
  // Blanks, tabs, VT, CR, LF and FF are folded: leading and trailing ones are dropped, each inner
  // run becomes one space, and ASCII letters are lowercased. Latin-1 bytes such as 0xe9 and 0xa0
  // become two-byte UTF-8 but are not folded, so 0xa0 counts as no blank, and BMPString and
  // UniversalString units become UTF-8 the same way. A NumericString keeps its tag and blanks. The
  // last case writes its SET with Tlv(0x31, ...) to fix the order by hand: the two members first
  // differ in their SEQUENCE length byte, so the shorter sorts first.
  const std::vector<Case> cases = {
      {"empty name", Seq({}), ""},
      {"blanks, tabs, VT, CR and case folded", Seq({Rdn(kCn, 0x13, " \tExample\x0b\r\n CA\x0c ")}),
       Rdn(kCn, 0x0c, "example ca")},
      {"Latin-1 of a PrintableString into UTF-8", Seq({Rdn(kOrg, 0x13, "Caf\xe9 \xa0X")}),
       Rdn(kOrg, 0x0c, "caf\xc3\xa9 \xc2\xa0x")},
      {"TeletexString and IA5String", Seq({Rdn(kOrg, 0x14, "\xc9T\xc9"), Rdn(kCn, 0x16, "A@B")}),
       Rdn(kOrg, 0x0c, "\xc3\x89t\xc3\x89") + Rdn(kCn, 0x0c, "a@b")},
      {"BMPString and UniversalString",
       Seq({Rdn(kCn, 0x1e, std::string("\x00\xc9\x00Z", 4)),
            Rdn(kOrg, 0x1c,
                std::string("\x00\x01\xf6\x00\x00\x00\x00"
                            "A",
                            8))}),
       Rdn(kCn, 0x0c, "\xc3\x89z") + Rdn(kOrg, 0x0c,
                                         "\xf0\x9f\x98\x80"
                                         "a")},
      {"NumericString kept as it is", Seq({Rdn(kSerialNumber, 0x12, " 01  2 ")}),
       Rdn(kSerialNumber, 0x12, " 01  2 ")},
      {"empty value", Seq({Rdn(kCn, 0x0c, "")}), Rdn(kCn, 0x0c, "")},
      {"multi-valued RDN sorted", Seq({Set({Ava(kOrg, 0x0c, "b"), Ava(kCn, 0x13, "A")})}),
       Set({Ava(kCn, 0x0c, "a"), Ava(kOrg, 0x0c, "b")})},
      {"the shorter member first, by its length byte",
       Seq({Set({Ava(kCn, 0x0c, "ab"), Ava(kCn, 0x0c, "a")})}),
       Tlv(0x31, Ava(kCn, 0x0c, "a") + Ava(kCn, 0x0c, "ab"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-empty start value shows that the result replaces the output rather than being appended
    // to it, which the empty-name case needs.
    std::string canonical = "stale";
    // Every case must succeed, including the empty name, whose canonical form is empty because no
    // outer SEQUENCE is written.
    ASSERT_TRUE(CanonicalNameFromDer(c.name, &canonical));
    EXPECT_EQ(canonical, c.canonical);
  }
}

TEST(BundleIndexTest, FindsEveryCertificateOfASubjectInInputOrder) {
  const std::string example =
      Certificate(Seq({Rdn(kCountry, 0x13, "US"), Rdn(kCn, 0x0c, "Example CA")}));
  // The same name to OpenSSL: another string type, case and blanks.
  const std::string example_again =
      Certificate(Seq({Rdn(kCountry, 0x13, "us"), Rdn(kCn, 0x13, "  EXAMPLE  ca")}));
  const std::string other = Certificate(Seq({Rdn(kCn, 0x0c, "Other CA")}));
  // The middle block has CR LF endings, so the offsets of the blocks after it count two bytes per
  // line ending there.
  const std::string blocks[] = {Pem(example), Pem(other, "\r\n"), Pem(example_again)};
  const std::string input = "# bundle\n" + blocks[0] + blocks[1] + blocks[2];

  // The whole input, single bytes, and two sizes that split markers and Base64 lines in different
  // places.
  for (size_t piece : {input.size(), size_t{1}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(piece);
    BundleIndex index;
    for (size_t at = 0; at < input.size(); at += piece) {
      ASSERT_TRUE(index.Feed(std::string_view(input).substr(at, piece)));
    }
    ASSERT_TRUE(index.Finish());
    EXPECT_EQ(index.CertificateCount(), 3u);

    // "# bundle\n" is 9 bytes, so block i starts at 9 plus the lengths of the blocks before it.
    const uint64_t start[] = {9, 9 + blocks[0].size(), 9 + blocks[0].size() + blocks[1].size()};
    using Places = std::vector<std::pair<uint64_t, uint64_t>>;
    // Looks a name up through its canonical form, which Find takes, and lists the begin and end of
    // each matching block.
    const auto found = [&](const std::string& name) {
      std::string canonical;
      EXPECT_TRUE(CanonicalNameFromDer(name, &canonical));
      Places places;
      for (const BundleBlock& b : index.Find(canonical)) places.emplace_back(b.begin, b.end);
      return places;
    };
    // The query differs from both Example CA certificates in case, yet both match, in input order,
    // each place spanning its whole PEM block.
    EXPECT_EQ(
        found(Seq({Rdn(kCountry, 0x13, "US"), Rdn(kCn, 0x0c, "example ca")})),
        (Places{{start[0], start[0] + blocks[0].size()}, {start[2], start[2] + blocks[2].size()}}));
    // An upper-case query still finds the CR LF block, with its end after the final CR LF.
    EXPECT_EQ(found(Seq({Rdn(kCn, 0x0c, "OTHER CA")})),
              (Places{{start[1], start[1] + blocks[1].size()}}));
    // Without the country RDN the name differs, so neither Example CA certificate matches although
    // its CN does.
    EXPECT_EQ(found(Seq({Rdn(kCn, 0x0c, "Example CA")})), Places{});
  }
}

TEST(BundleIndexTest, StaysEmptyUnlessEverySubjectIsRead) {
  const std::string good = Pem(Certificate(Seq({Rdn(kCn, 0x0c, "Example CA")})));
  struct Case {
    const char* what;
    std::string input;
  };
  // Some inputs hold a good block first; one bad block, or none at all, must leave the whole index
  // empty.
  const std::vector<Case> cases = {
      {"no certificate", "# nothing here\n"},
      {"not plain", good + "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n"},
      {"a subject OpenSSL refuses", good + Pem(Certificate(Seq({Rdn(kCn, 0x1a, "visible")})))},
      {"no certificate outline", good + Block(kOnePad)},
      {"bytes after the certificate", good + Pem(Certificate(Seq({})) + std::string(1, '\0'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BundleIndex index;
    // The Feed result is ignored; only Finish's verdict is checked.
    index.Feed(c.input);
    EXPECT_FALSE(index.Finish());
    // The count is 0 even when the good block came first: nothing read before the failure is kept.
    EXPECT_EQ(index.CertificateCount(), 0u);
    std::string canonical;
    ASSERT_TRUE(CanonicalNameFromDer(Seq({Rdn(kCn, 0x0c, "Example CA")}), &canonical));
    // Even the good block's own name finds nothing.
    EXPECT_TRUE(index.Find(canonical).empty());
  }
}

}  // namespace
}  // namespace quillrelay::tls
