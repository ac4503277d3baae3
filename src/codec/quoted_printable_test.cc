#include "codec/quoted_printable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quillrelay::codec {
namespace {

struct QpCase {
  std::string in;
  std::string want;
};

TEST(QuotedPrintableTest, Table) {
  const std::string a72(72, 'a'), a73(73, 'a'), a74(74, 'a'), a75(75, 'a');
  const QpCase cases[] = {
      {"", ""},
      {"a=b", "a=3Db"},
      {"plain text!~", "plain text!~"},
      {"h\xC3\xA9llo", "h=C3=A9llo"},
      {std::string("\x01\x7F\x00", 3), "=01=7F=00"},
      // Every line break becomes CR LF; CR LF stays one break.
      {"one\ntwo", "one\r\ntwo"},
      {"one\rtwo", "one\r\ntwo"},
      {"one\r\ntwo", "one\r\ntwo"},
      {"one\n\rtwo", "one\r\n\r\ntwo"},
      {"\n", "\r\n"},
      {"a\r=\nb", "a\r\n=3D\r\nb"},
      // Blanks are encoded only before a line break or at the end.
      {"a  b", "a  b"},
      {"trail ", "trail=20"},
      {"x\t", "x=09"},
      {"tab\t\nx", "tab=09\r\nx"},
      {"a \r\nb", "a=20\r\nb"},
      {"a  \n", "a =20\r\n"},
      // Soft breaks keep lines within 76 characters, "=" included.
      {a75, a75},
      {a75 + "a", a75 + "=\r\na"},
      {a75 + "\n", a75 + "\r\n"},
      {a72 + "=", a72 + "=3D"},
      {a73 + "=", a73 + "=\r\n=3D"},
      {a74 + " ", a74 + "=\r\n=20"},
      {a74 + " x", a74 + " =\r\nx"},
      {a75 + " ", a75 + "=\r\n=20"},
  };
  for (const QpCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(EncodeQuotedPrintable(c.in), c.want);
  }
}

// Reverses the encoding, with line breaks read back as LF.
std::string Decode(const std::string& s) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "=\r\n") == 0) {
      i += 2;
    } else if (s[i] == '=') {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (s.compare(i, 2, "\r\n") == 0) {
      out.push_back('\n');
      i += 1;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string NormalizeBreaks(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Random text rich in blanks and breaks, encoded whole and in pieces of
// several sizes (held blanks and CR LF pairs cross the pieces), must give the
// same result, keep every line within 76 characters with no blank at its
// end, and decode back to the text.
TEST(QuotedPrintableTest, PiecesAndRoundTrip) {
  std::mt19937 rng(7);
  const char alphabet[] = "ab =\t\r\n\xC3\xA9\x01xyz";
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    if (rng() % 50 == 0) text.append(100, 'w');
  }
  const std::string whole = EncodeQuotedPrintable(text);
  for (size_t piece : {1, 7, 4096, 70000}) {
    SCOPED_TRACE(piece);
    StringSink sink;
    QuotedPrintableEncoder encoder(sink);
    for (size_t i = 0; i < text.size(); i += piece) {
      ASSERT_TRUE(encoder.Write(std::string_view(text).substr(i, piece)).ok());
    }
    ASSERT_TRUE(encoder.Close().ok());
    EXPECT_EQ(sink.data(), whole);
  }
  size_t start = 0;
  while (start < whole.size()) {
    size_t end = whole.find("\r\n", start);
    if (end == std::string::npos) end = whole.size();
    ASSERT_LE(end - start, 76u) << "line at " << start;
    if (end > start) {
      ASSERT_NE(whole[end - 1], ' ') << "line at " << start;
      ASSERT_NE(whole[end - 1], '\t') << "line at " << start;
    }
    start = end + 2;
  }
  EXPECT_EQ(Decode(whole), NormalizeBreaks(text));
}

class FailingSink : public ByteSink {
 public:
  Error Write(std::string_view) override {
    ++calls;
    return Error::Fail("write: broken pipe");
  }
  int calls = 0;
};

TEST(QuotedPrintableTest, SinkFailureIsKept) {
  FailingSink sink;
  QuotedPrintableEncoder encoder(sink);
  std::string big(QuotedPrintableEncoder::kBlockSize * 2, 'x');
  Error first = encoder.Write(big);
  EXPECT_EQ(first.text(), "write: broken pipe");
  EXPECT_EQ(encoder.Close().text(), "write: broken pipe");
  EXPECT_EQ(sink.calls, 1);
}

}  // namespace
}  // namespace quillrelay::codec
