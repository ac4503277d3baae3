/*
 * Tests the IP literal readers against tables of text and expected bytes, where an empty
 * expectation means the text is no address. Each bare case runs through ParseIpLiteral and through
 * both per-family readers, checking that only the reader of the right family accepts and that a
 * refused text leaves the output string as it was. The bracketed reader gets its own table, and
 * one test checks that a NUL inside the text makes it no address.
 */
#include "net/ip_literal.h"

#include <gtest/gtest.h>

#include <string>

#include "net/ip_literal_testing.h"

namespace quillrelay::net {
namespace {

using ip_literal_testing::Bytes;
using ip_literal_testing::kDocumentation6;
using ip_literal_testing::kLoopback4;
using ip_literal_testing::kLoopback6;
using ip_literal_testing::kMapped4;

// The size of `bytes` also gives the family, 4 bytes for IPv4 and 16 for IPv6, which the
// per-family checks rely on.
struct Case {
  const char* text;
  std::string bytes;  // empty: not an address
};

// Both families, bare; the forms the system resolvers read differently
// from inet_pton (octal, short, hex) are no address at all.
const Case kBare[] = {
    {"127.0.0.1", kLoopback4},
    {"0.0.0.0", Bytes({0, 0, 0, 0})},
    {"255.255.255.255", Bytes({255, 255, 255, 255})},
    {"10.0.0.1", Bytes({10, 0, 0, 1})},
    {"010.0.0.1", ""},
    {"0177.0.0.1", ""},
    {"127.0.0.01", ""},
    {"00.0.0.0", ""},
    {"127.1", ""},
    {"127.0.1", ""},
    {"2130706433", ""},
    {"0x7f.0.0.1", ""},
    {"0x7f000001", ""},
    {"256.0.0.1", ""},
    {"1.2.3.256", ""},
    {"1.2.3", ""},
    {"1.2.3.4.5", ""},
    {"1.2.3.", ""},
    {".1.2.3", ""},
    {"1..2.3", ""},
    {"1234.1.1.1", ""},
    {"127.0.0.1.", ""},
    {" 127.0.0.1", ""},
    {"127.0.0.1 ", ""},
    {"+1.2.3.4", ""},
    {"-1.2.3.4", ""},
    {"localhost", ""},
    {"", ""},
    {"::1", kLoopback6},
    {"::", std::string(16, '\0')},
    {"0:0:0:0:0:0:0:1", kLoopback6},
    {"2001:db8::a:b", kDocumentation6},
    {"2001:DB8::A:B", kDocumentation6},
    {"2001:0db8:0000:0000:0000:0000:000a:000b", kDocumentation6},
    {"::ffff:127.0.0.1", kMapped4},
    {"::ffff:127.0.0.01", ""},
    {"::ffff:127.1", ""},
    {"1::", Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"1:2:3:4:5:6:7::", Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0})},
    {"::2:3:4:5:6:7:8", Bytes({0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
    {"1:2:3:4:5:6:1.2.3.4", Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})},
    {"1::1.2.3.4", Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})},
    {":::", ""},
    {"1:::2", ""},
    {"1::2::3", ""},
    {":1:2:3:4:5:6:7", ""},
    {"1:2:3:4:5:6:7:", ""},
    {"1:2:3:4:5:6:7", ""},
    {"1:2:3:4:5:6:7:8:9", ""},
    {"1:2:3:4:5:6:7:8::", ""},
    {"::1:2:3:4:5:6:7:8", ""},
    {"12345::1", ""},
    {"g::1", ""},
    {"fe80::1%eth0", ""},
    {"1.2.3.4::", ""},
    {"::1.2.3", ""},
    {"::1.2.3.4:5", ""},
    {"1:2:3:4:5:6:7:1.2.3.4", ""},
    {"[::1]", ""},
    {"[127.0.0.1]", ""},
};

TEST(ParseIpLiteralTest, Table) {
  for (const Case& c : kBare) {
    SCOPED_TRACE(c.text);
    std::string bytes = "untouched";
    EXPECT_EQ(ParseIpLiteral(c.text, &bytes), !c.bytes.empty());
    EXPECT_EQ(bytes, c.bytes.empty() ? "untouched" : c.bytes);

    // Each family's own reader takes exactly its own addresses.
    std::string v4 = "untouched", v6 = "untouched";
    EXPECT_EQ(ParseIpv4Literal(c.text, &v4), c.bytes.size() == 4);
    EXPECT_EQ(ParseIpv6Literal(c.text, &v6), c.bytes.size() == 16);
    EXPECT_EQ(v4, c.bytes.size() == 4 ? c.bytes : "untouched");
    EXPECT_EQ(v6, c.bytes.size() == 16 ? c.bytes : "untouched");
  }
}

TEST(ParseIpLiteralTest, NulInsideIsNoAddress) {
  // The text's own length counts, not a C string's.
  std::string bytes = "untouched";
  // Explicit lengths keep the NUL in the text; a reader that stopped at it would take both as
  // addresses.
  EXPECT_FALSE(ParseIpLiteral(std::string("127.0.0.1\0", 10), &bytes));
  EXPECT_FALSE(ParseIpLiteral(std::string("::1\0", 4), &bytes));
  EXPECT_EQ(bytes, "untouched");
}

TEST(ParseHostIpLiteralTest, BracketsOnlyAroundIpv6) {
  // "[]" passes the bracket check and hands an empty text to ParseIpv6Literal, which refuses it
  // for having no groups; "[[::1]]" hands on "[::1]", whose '[' is no hex digit.
  const Case cases[] = {
      {"127.0.0.1", kLoopback4},
      {"::1", kLoopback6},
      {"[::1]", kLoopback6},
      {"[2001:db8::a:b]", kDocumentation6},
      {"[::ffff:127.0.0.1]", kMapped4},
      {"[127.0.0.1]", ""},
      {"[localhost]", ""},
      {"[]", ""},
      {"[::1", ""},
      {"::1]", ""},
      {"[[::1]]", ""},
      {"[::1]:25", ""},
      {"[fe80::1%eth0]", ""},
      {"127.1", ""},
      {"010.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes = "untouched";
    EXPECT_EQ(ParseHostIpLiteral(c.text, &bytes), !c.bytes.empty());
    EXPECT_EQ(bytes, c.bytes.empty() ? "untouched" : c.bytes);
  }
}

}  // namespace
}  // namespace quillrelay::net
