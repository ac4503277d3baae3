/*
 * Table-driven tests for the two functions declared in cert_name.h: one table pairs a
 * CertificateNames value and a server name with the match result expected from
 * CertificateMatchesName, and the other pairs a server name with the SNI text expected from
 * ServerNameIndication. The rows are grouped by rule: exact and case-folded DNS entries, trailing
 * and leading dots, entries holding non-printable bytes, wildcards, IP literals, non-canonical
 * address text, the common-name fallback, and empty lists. Each row is checked on its own, with no
 * state shared between rows, so rows can be added or reordered freely.
 */
#include "tls/cert_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/ip_literal_testing.h"

namespace quillrelay::tls {
namespace {

using net::ip_literal_testing::Bytes;
using net::ip_literal_testing::kDocumentation6;
using net::ip_literal_testing::kLoopback4;
using net::ip_literal_testing::kLoopback6;
using net::ip_literal_testing::kMapped4;

TEST(CertificateMatchesNameTest, Table) {
  // Each row's CertificateNames is built by aggregate initialisation in field order (dns_names,
  // ip_addresses, common_names), so {{"a"}, {}, {}} is one DNS entry and {{}, {}, {"a"}} is one
  // common name; swapping a position silently tests a different rule.
  struct Case {
    // SCOPED_TRACE prints this label, which is how a failure is traced back to its row.
    const char* name;  // what the case shows
    CertificateNames names;
    std::string_view server_name;
    bool valid;
  };
  // Entries holding a NUL are built with an explicit length, because a literal that passes through
  // const char* ends at its first NUL: std::string("mail.example.com\0.evil", 22) keeps all 16 + 1
  // + 5 bytes, while the bare literal would shrink to the 16-byte name and pass as a plain exact
  // match. As a trace, the row "wildcard never covers two labels" has the suffix ".example.com"
  // (12 bytes) taken from a host of 18 bytes, which leaves the label "a.mail"; its '.' fails
  // IsLabelChar, so the result is false. In "only one root dot is dropped", "localhost.." loses a
  // single dot and the remaining "localhost." differs from "localhost".
  const Case cases[] = {
      {"exact", {{"mail.example.com"}, {}, {}}, "mail.example.com", true},
      {"another entry",
       {{"www.example.com", "mail.example.com"}, {}, {}},
       "mail.example.com",
       true},
      {"different host", {{"www.example.com"}, {}, {}}, "mail.example.com", false},
      {"suffix is not enough", {{"example.com"}, {}, {}}, "mail.example.com", false},
      {"prefix is not enough", {{"mail.example.com.evil"}, {}, {}}, "mail.example.com", false},
      {"case of the entry", {{"MAIL.Example.COM"}, {}, {}}, "mail.example.com", true},
      {"case of the name", {{"mail.example.com"}, {}, {}}, "Mail.EXAMPLE.com", true},
      {"non-ASCII bytes compare exactly",
       {{"m\xc3\xa1il.example.com"}, {}, {}},
       "m\xc3\x81il.example.com",
       false},
      {"trailing dot on the name", {{"mail.example.com"}, {}, {}}, "mail.example.com.", true},
      {"trailing dot on the entry", {{"mail.example.com."}, {}, {}}, "mail.example.com", true},
      {"trailing dot on both", {{"mail.example.com."}, {}, {}}, "mail.example.com.", true},
      {"a lone dot is no name", {{"."}, {}, {}}, ".", false},
      {"root-dotted entry for a bare one-label name", {{"mail."}, {}, {}}, "mail", true},
      {"bare entry for a root-dotted one-label name", {{"localhost"}, {}, {}}, "localhost.", true},
      {"root-dotted common name", {{}, {}, {"localhost."}}, "localhost", true},
      {"only one root dot is dropped", {{"localhost"}, {}, {}}, "localhost..", false},
      {"a doubled dot on the entry is no root dot", {{"localhost.."}, {}, {}}, "localhost", false},
      // A leading dot is not "any subdomain" (OpenSSL's reading of it).
      {"leading dot vs a subdomain's entry", {{"mail.example.com"}, {}, {}}, ".example.com", false},
      {"leading dot vs the domain's entry", {{"example.com"}, {}, {}}, ".example.com", false},
      {"leading dot vs the same text", {{".example.com"}, {}, {}}, ".example.com", true},
      // Names no host has: OpenSSL compares them byte for byte.
      {"literal star", {{"*"}, {}, {}}, "*", false},
      {"literal partial star", {{"*x"}, {}, {}}, "*x", false},
      {"literal star inside", {{"a*b"}, {}, {}}, "a*b", false},
      {"literal star in a common name", {{}, {}, {"*"}}, "*", false},
      {"empty entry", {{""}, {}, {}}, "mail.example.com", false},
      {"empty name", {{""}, {}, {}}, "", false},
      {"NUL inside the entry",
       {{std::string("mail.example.com\0.evil", 22)}, {}, {}},
       "mail.example.com",
       false},
      {"NUL ending the entry",
       {{std::string("mail.example.com\0", 17)}, {}, {}},
       "mail.example.com",
       false},
      {"NUL in both", {{std::string("a\0b", 3)}, {}, {}}, std::string_view("a\0b", 3), false},
      {"8-bit byte in both", {{"m\x80il.example.com"}, {}, {}}, "m\x80il.example.com", false},
      {"UTF-8 in both", {{"m\xc3\xa1il.example.com"}, {}, {}}, "m\xc3\xa1il.example.com", false},
      {"space in both", {{"mail example.com"}, {}, {}}, "mail example.com", false},
      {"control byte in both", {{"mail\texample.com"}, {}, {}}, "mail\texample.com", false},
      {"DEL in both", {{"mail\x7f.example.com"}, {}, {}}, "mail\x7f.example.com", false},
      {"8-bit byte in a wildcard entry",
       {{"*.ex\xe4mple.com"}, {}, {}},
       "mail.ex\xe4mple.com",
       false},
      {"wildcard never covers an 8-bit label",
       {{"*.example.com"}, {}, {}},
       "m\xe4il.example.com",
       false},
      {"a bad entry leaves the others",
       {{std::string("localhost\0", 10), "localhost"}, {}, {}},
       "localhost",
       true},

      {"wildcard covers one label", {{"*.example.com"}, {}, {}}, "mail.example.com", true},
      {"wildcard ignores case", {{"*.EXAMPLE.com"}, {}, {}}, "MAIL.example.COM", true},
      {"wildcard with trailing dots", {{"*.example.com."}, {}, {}}, "mail.example.com.", true},
      {"wildcard never covers two labels",
       {{"*.example.com"}, {}, {}},
       "a.mail.example.com",
       false},
      {"wildcard never covers the apex", {{"*.example.com"}, {}, {}}, "example.com", false},
      {"wildcard never covers an empty label", {{"*.example.com"}, {}, {}}, ".example.com", false},
      {"wildcard label holds no underscore", {{"*.example.com"}, {}, {}}, "a_b.example.com", false},
      {"wildcard needs two labels after it", {{"*.com"}, {}, {}}, "example.com", false},
      {"wildcard alone", {{"*"}, {}, {}}, "localhost", false},
      {"partial wildcard before", {{"f*.example.com"}, {}, {}}, "foo.example.com", false},
      {"partial wildcard after", {{"*x.example.com"}, {}, {}}, "fox.example.com", false},
      {"partial wildcard in the middle", {{"f*o.example.com"}, {}, {}}, "foo.example.com", false},
      {"wildcard not leftmost", {{"mail.*.com"}, {}, {}}, "mail.example.com", false},
      {"second wildcard", {{"*.*.example.com"}, {}, {}}, "a.b.example.com", false},
      {"wildcard with an empty label after it",
       {{"*..example.com"}, {}, {}},
       "a..example.com",
       false},
      {"wildcard covers a whole xn-- label",
       {{"*.example.com"}, {}, {}},
       "xn--bcher-kva.example.com",
       true},
      {"xn-- label never matched partially",
       {{"xn--*.example.com"}, {}, {}},
       "xn--bcher-kva.example.com",
       false},
      {"xn-- labels compare as ASCII",
       {{"xn--bcher-kva.example.com"}, {}, {}},
       "XN--BCHER-KVA.example.com",
       true},
      {"xn-- label differs",
       {{"xn--bcher-kva.example.com"}, {}, {}},
       "xn--bcher-kvb.example.com",
       false},
      {"wildcard entry in the name itself", {{"*.example.com"}, {}, {}}, "*.example.com", false},

      {"IPv4 literal vs IP entry", {{}, {kLoopback4}, {}}, "127.0.0.1", true},
      {"IPv4 literal vs another IP entry", {{}, {Bytes({127, 0, 0, 2})}, {}}, "127.0.0.1", false},
      {"IPv4 literal vs DNS entry of its text", {{"127.0.0.1"}, {}, {}}, "127.0.0.1", false},
      {"IPv4 literal vs wildcard", {{"*.0.0.1"}, {}, {}}, "127.0.0.1", false},
      {"IPv4 literal vs IPv4-mapped IPv6 entry", {{}, {kMapped4}, {}}, "127.0.0.1", false},
      {"IPv4 literal never falls back to the CN", {{}, {}, {"127.0.0.1"}}, "127.0.0.1", false},
      {"IPv6 literal vs IP entry", {{}, {kLoopback6}, {}}, "::1", true},
      {"bracketed IPv6 literal", {{}, {kLoopback6}, {}}, "[::1]", true},
      {"IPv6 literal in long form", {{}, {kLoopback6}, {}}, "0:0:0:0:0:0:0:1", true},
      {"IPv6 literal with hex letters", {{}, {kDocumentation6}, {}}, "2001:DB8::a:B", true},
      {"IPv6 literal vs DNS entry of its text", {{"::1"}, {}, {}}, "::1", false},
      {"IPv6 literal vs IPv4 entry", {{}, {kLoopback4}, {}}, "::1", false},
      {"IPv4-mapped literal vs its entry", {{}, {kMapped4}, {}}, "::ffff:127.0.0.1", true},
      {"host name vs IP entry", {{}, {kLoopback4}, {}}, "localhost", false},
      {"bracketed host name is no IP", {{"localhost"}, {}, {}}, "[localhost]", false},
      // Brackets belong to IPv6 alone (RFC 3986 section 3.2.2).
      {"bracketed IPv4 text is no address", {{}, {kLoopback4}, {}}, "[127.0.0.1]", false},
      {"IP entry too long", {{}, {Bytes({127, 0, 0, 1, 0})}, {}}, "127.0.0.1", false},
      {"IP entry too short", {{}, {Bytes({127, 0, 0})}, {}}, "127.0.0.1", false},
      {"IPv6 entry too long", {{}, {kLoopback6 + '\0'}, {}}, "::1", false},
      {"IP entry empty", {{}, {""}, {}}, "127.0.0.1", false},

      // Text a resolver may dial as an address, but not a canonical
      // literal: only a DNS entry of that very text may match it.
      {"leading zero vs 10.0.0.1", {{}, {Bytes({10, 0, 0, 1})}, {}}, "010.0.0.1", false},
      {"leading zero vs 8.0.0.1", {{}, {Bytes({8, 0, 0, 1})}, {}}, "010.0.0.1", false},
      {"short form vs 127.0.0.1", {{}, {kLoopback4}, {}}, "127.1", false},
      {"octal vs 177.0.0.1", {{}, {Bytes({177, 0, 0, 1})}, {}}, "0177.0.0.1", false},
      {"octal vs 127.0.0.1", {{}, {kLoopback4}, {}}, "0177.0.0.1", false},
      {"short form vs its DNS entry", {{"127.1"}, {}, {}}, "127.1", true},
      {"short form vs its common name", {{}, {}, {"127.1"}}, "127.1", true},
      {"short form vs a wildcard", {{"*.0.1"}, {}, {}}, "127.1", false},
      {"leading zero vs its DNS entry", {{"010.0.0.1"}, {}, {}}, "010.0.0.1", true},
      {"leading zero vs the canonical DNS entry", {{"10.0.0.1"}, {}, {}}, "010.0.0.1", false},

      {"common name when there is no DNS entry", {{}, {}, {"localhost"}}, "localhost", true},
      {"common name beside an IP entry", {{}, {kLoopback4}, {"localhost"}}, "localhost", true},
      {"common name ignored beside a DNS entry",
       {{"other.example.com"}, {}, {"localhost"}},
       "localhost",
       false},
      {"common name wildcard", {{}, {}, {"*.example.com"}}, "mail.example.com", true},
      {"common name partial wildcard", {{}, {}, {"m*.example.com"}}, "mail.example.com", false},
      {"common name with a trailing NUL",
       {{}, {}, {std::string("localhost\0", 10)}},
       "localhost",
       false},
      {"common name with a NUL inside",
       {{}, {}, {std::string("mail.example.com\0.evil", 22)}},
       "mail.example.com",
       false},
      {"common name with an 8-bit byte",
       {{}, {}, {"m\xe4il.example.com"}},
       "m\xe4il.example.com",
       false},

      {"empty lists", {{}, {}, {}}, "mail.example.com", false},
      {"empty lists for an address", {{}, {}, {}}, "127.0.0.1", false},
  };
  // EXPECT_EQ, unlike ASSERT_EQ, lets the loop go on after a failed row, so one run reports every
  // failing case rather than only the first.
  for (const Case& c : cases) {
    // The trace lasts only for this loop iteration, so each failure message names the row that
    // produced it and no earlier one.
    SCOPED_TRACE(c.name);
    // The server name is streamed after the boolean comparison so that the input shows beside the
    // expected and actual values, because several rows use the same certificate with different
    // names.
    EXPECT_EQ(CertificateMatchesName(c.names, c.server_name), c.valid) << c.server_name;
  }
}

// Only one trailing dot is removed, letter case is kept (unlike the case-folded matching above),
// and text read as an IP literal, before or after the dot is removed, yields no SNI.
TEST(ServerNameIndicationTest, Table) {
  struct Case {
    std::string_view server_name;
    std::string_view sni;  // "": none sent
  };
  const Case cases[] = {
      {"mail.example.com", "mail.example.com"},
      {"mail.example.com.", "mail.example.com"},
      {"localhost.", "localhost"},
      {"Mail.Example.COM.", "Mail.Example.COM"},
      {"localhost..", "localhost."},
      {".example.com", ".example.com"},
      {".", ""},
      {"", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1.", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"[::1].", ""},
      {"2001:db8::a:b", ""},
      // Not written as an address: the name as written.
      {"127.1", "127.1"},
      {"0177.0.0.1", "0177.0.0.1"},
      {"[127.0.0.1]", "[127.0.0.1]"},
  };
  for (const Case& c : cases) {
    // This table has no label field, so the server name itself identifies the row; it is copied
    // into a std::string for SCOPED_TRACE.
    SCOPED_TRACE(std::string(c.server_name));
    // The std::string result is compared with the expected string_view by content, so an empty
    // expectation asserts that no SNI is sent at all.
    EXPECT_EQ(ServerNameIndication(c.server_name), c.sni);
  }
}

}  // namespace
}  // namespace quillrelay::tls
