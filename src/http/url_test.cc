/*
 * Checks the address parser and the reference resolver against tables of cases. Each accepted text
 * must yield the expected fields, default port and normalised text. Each refused text must yield
 * the exact libcurl-worded cause, and each reference resolved against a base must yield the
 * expected address text. Url values built by hand are turned back into text through RequestTarget
 * and ToString. The resolution tables follow the RFC 3986 5.4 examples over https, then cover what
 * servers send in Location, several base forms, refusals of either base or reference, and
 * resolving into the same Url that serves as base.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::http {
namespace {

TEST(ParseUrlTest, Accepted) {
  // port is the field as parsed (-1 when absent or empty), port_or_default is what PortOrDefault
  // derives from it, and normalised is ToString's output, so one row checks the stored value, the
  // scheme default and the rebuilt text with its fragment gone.
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* zone;
    int port;
    int port_or_default;
    const char* path;
    const char* query;
    const char* normalised;
  };
  // Notable rows: "x.example?q=1" gains the root path; "p?" leaves an empty query, so no "?" is
  // written back; ":0443" becomes 443 and a bare ":" becomes -1; the host escape "%41" is decoded
  // and lower-cased to give "xa.example"; "%En0" without "25" is still read as a zone, whose case
  // is kept while the address is lower-cased; "/a//b/../c" keeps its empty segment and gives
  // "/a//c"; broken escapes such as "%zz" and "%2" and brackets pass unchanged.
  const Case cases[] = {
      {"https://token.quillrelay.test/token?uuid=abc", "https", "token.quillrelay.test", "", -1,
       443, "/token", "uuid=abc", "https://token.quillrelay.test/token?uuid=abc"},
      // Scheme and host in lower case; path and query as written; no fragment.
      {"HTTPS://Token.QuillRelay.TEST/Path?Q=A#frag", "https", "token.quillrelay.test", "", -1, 443,
       "/Path", "Q=A", "https://token.quillrelay.test/Path?Q=A"},
      {"http://x.example/p", "http", "x.example", "", -1, 80, "/p", "", "http://x.example/p"},
      {"https://x.example", "https", "x.example", "", -1, 443, "/", "", "https://x.example/"},
      {"https://x.example?q=1", "https", "x.example", "", -1, 443, "/", "q=1",
       "https://x.example/?q=1"},
      {"https://x.example/p?", "https", "x.example", "", -1, 443, "/p", "", "https://x.example/p"},
      // Ports: an explicit one stays, even 443; leading zeros go; empty is none.
      {"https://x.example:8443/p", "https", "x.example", "", 8443, 8443, "/p", "",
       "https://x.example:8443/p"},
      {"https://x.example:443/p", "https", "x.example", "", 443, 443, "/p", "",
       "https://x.example:443/p"},
      {"https://x.example:0443/p", "https", "x.example", "", 443, 443, "/p", "",
       "https://x.example:443/p"},
      {"http://x.example:0/", "http", "x.example", "", 0, 0, "/", "", "http://x.example:0/"},
      {"https://x.example:65535/", "https", "x.example", "", 65535, 65535, "/", "",
       "https://x.example:65535/"},
      {"https://x.example:/p", "https", "x.example", "", -1, 443, "/p", "", "https://x.example/p"},
      // Hosts.
      {"https://127.0.0.1:8443/token?uuid=a%20b", "https", "127.0.0.1", "", 8443, 8443, "/token",
       "uuid=a%20b", "https://127.0.0.1:8443/token?uuid=a%20b"},
      {"https://x%41.example/", "https", "xa.example", "", -1, 443, "/", "", "https://xa.example/"},
      {"https://x_y~z.example-1/", "https", "x_y~z.example-1", "", -1, 443, "/", "",
       "https://x_y~z.example-1/"},
      {"https://\xc3\xa9.example/", "https", "\xc3\xa9.example", "", -1, 443, "/", "",
       "https://\xc3\xa9.example/"},
      {"https://[::1]/p", "https", "::1", "", -1, 443, "/p", "", "https://[::1]/p"},
      {"https://[::1]:8443/p", "https", "::1", "", 8443, 8443, "/p", "", "https://[::1]:8443/p"},
      {"https://[::1]:/p", "https", "::1", "", -1, 443, "/p", "", "https://[::1]/p"},
      {"https://[2001:DB8::A]/", "https", "2001:db8::a", "", -1, 443, "/", "",
       "https://[2001:db8::a]/"},
      {"https://[::]/", "https", "::", "", -1, 443, "/", "", "https://[::]/"},
      {"https://[1:2:3:4:5:6:7:8]/", "https", "1:2:3:4:5:6:7:8", "", -1, 443, "/", "",
       "https://[1:2:3:4:5:6:7:8]/"},
      {"https://[1:2:3:4:5:6:7::]/", "https", "1:2:3:4:5:6:7::", "", -1, 443, "/", "",
       "https://[1:2:3:4:5:6:7::]/"},
      {"https://[::1:2:3:4:5:6:7]/", "https", "::1:2:3:4:5:6:7", "", -1, 443, "/", "",
       "https://[::1:2:3:4:5:6:7]/"},
      {"https://[::ffff:1.2.3.4]/", "https", "::ffff:1.2.3.4", "", -1, 443, "/", "",
       "https://[::ffff:1.2.3.4]/"},
      {"https://[1:2:3:4:5:6:255.0.0.9]/", "https", "1:2:3:4:5:6:255.0.0.9", "", -1, 443, "/", "",
       "https://[1:2:3:4:5:6:255.0.0.9]/"},
      {"https://[fe80::1%25eth0]:8443/p", "https", "fe80::1", "eth0", 8443, 8443, "/p", "",
       "https://[fe80::1%25eth0]:8443/p"},
      {"https://[FE80::1%En0]/", "https", "fe80::1", "En0", -1, 443, "/", "",
       "https://[fe80::1%25En0]/"},
      // Paths: dot segments removed, queries left alone.
      {"https://x.example/a/./b/../c", "https", "x.example", "", -1, 443, "/a/c", "",
       "https://x.example/a/c"},
      {"https://x.example/a/..", "https", "x.example", "", -1, 443, "/", "", "https://x.example/"},
      {"https://x.example/a//b/../c", "https", "x.example", "", -1, 443, "/a//c", "",
       "https://x.example/a//c"},
      {"https://x.example/a?b/../c", "https", "x.example", "", -1, 443, "/a", "b/../c",
       "https://x.example/a?b/../c"},
      // What no URI may hold literally is encoded; escapes and delimiters stay.
      {"https://x.example/\xc3\xa9?q=\xc3\xa9", "https", "x.example", "", -1, 443, "/%C3%A9",
       "q=%C3%A9", "https://x.example/%C3%A9?q=%C3%A9"},
      {"https://x.example/p\"<>\\^`{|}", "https", "x.example", "", -1, 443,
       "/p%22%3C%3E%5C%5E%60%7B%7C%7D", "", "https://x.example/p%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"https://x.example/%zz%2F[x]?a=%2&b=[y]", "https", "x.example", "", -1, 443, "/%zz%2F[x]",
       "a=%2&b=[y]", "https://x.example/%zz%2F[x]?a=%2&b=[y]"},
  };
  // SCOPED_TRACE tags every failure with the input text. ASSERT_TRUE returns from the whole test
  // body, so the first text that fails to parse ends the run with its cause printed, rather than
  // checking fields of a half-filled Url.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    Error err = ParseUrl(c.text, &url);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.zone, c.zone);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.PortOrDefault(), c.port_or_default);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
    // ToString rebuilds the text from the fields, so this line also checks the brackets around
    // IPv6, the "%25" before a zone, and an explicit port kept even when it equals the default
    // (":443").
    EXPECT_EQ(url.ToString(), c.normalised);
  }
}

TEST(ParseUrlTest, Refused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A leading blank or a leading digit fails as "Bad scheme", since a scheme must start with a
  // letter. "https:" alone is a slashes fault. A port with no host ("://:443") is still "No host
  // part". An empty user part ("@x.example") counts as credentials. Unbracketed or misplaced IPv6
  // literals fail over the port, not the host. Host escapes are refused unless they stand for an
  // allowed byte (%2F, %00, %4, %zz). Control bytes and blanks fail in the fragment too, although
  // a parsed fragment is dropped.
  const Case cases[] = {
      {"", "Bad scheme"},
      {"x.example/p", "Bad scheme"},
      {"//x.example/p", "Bad scheme"},
      {" https://x.example/p", "Bad scheme"},
      {"1https://x.example/", "Bad scheme"},
      {"ftp://x.example/p", "Unsupported URL scheme"},
      {"foo://x.example/", "Unsupported URL scheme"},
      {"https:x.example/p", "Unsupported number of slashes following scheme"},
      {"https:/x.example/p", "Unsupported number of slashes following scheme"},
      {"https:", "Unsupported number of slashes following scheme"},
      {"https://", "No host part in the URL"},
      {"https:///p", "No host part in the URL"},
      {"https://:443/", "No host part in the URL"},
      {"https://user:pw@x.example/", "Credentials was passed in the URL when prohibited"},
      {"https://@x.example/", "Credentials was passed in the URL when prohibited"},
      {"https://x.example:65536/", "Port number was not a decimal number between 0 and 65535"},
      {"https://x.example:99999999999/",
       "Port number was not a decimal number between 0 and 65535"},
      {"https://x.example:-1/", "Port number was not a decimal number between 0 and 65535"},
      {"https://x.example:+1/", "Port number was not a decimal number between 0 and 65535"},
      {"https://x.example:abc/", "Port number was not a decimal number between 0 and 65535"},
      {"https://x.example:1 2/", "Port number was not a decimal number between 0 and 65535"},
      {"https://x.example:443:1/", "Port number was not a decimal number between 0 and 65535"},
      {"https://::1/", "Port number was not a decimal number between 0 and 65535"},
      {"https://[::1]x/", "Port number was not a decimal number between 0 and 65535"},
      {"https://[::1]:abc/", "Port number was not a decimal number between 0 and 65535"},
      {"https://x[::1]/", "Port number was not a decimal number between 0 and 65535"},
      {"https://bad host/\"q\"\\", "Bad hostname"},
      {"https://x.example\\p", "Bad hostname"},
      {"https://x\"y/", "Bad hostname"},
      {"https://x!.example/", "Bad hostname"},
      {"https://x|y/", "Bad hostname"},
      {"https://x%zz.example/", "Bad hostname"},
      {"https://x%4/", "Bad hostname"},
      {"https://x%/", "Bad hostname"},
      {"https://x%00y/", "Bad hostname"},
      {"https://x%2Fy/", "Bad hostname"},
      {"https://[::1/", "Bad IPv6 address"},
      {"https://[]/", "Bad IPv6 address"},
      {"https://[zz::1]/", "Bad IPv6 address"},
      {"https://[v1.x]/", "Bad IPv6 address"},
      {"https://[1.2.3.4]/", "Bad IPv6 address"},
      {"https://[1:2:3:4:5:6:7]/", "Bad IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "Bad IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8::]/", "Bad IPv6 address"},
      {"https://[1::2::3]/", "Bad IPv6 address"},
      {"https://[1:::2]/", "Bad IPv6 address"},
      {"https://[:1]/", "Bad IPv6 address"},
      {"https://[1:]/", "Bad IPv6 address"},
      {"https://[1::2:]/", "Bad IPv6 address"},
      {"https://[00001::]/", "Bad IPv6 address"},
      {"https://[::1.2.3]/", "Bad IPv6 address"},
      {"https://[::1.2.3.4.5]/", "Bad IPv6 address"},
      {"https://[::256.1.1.1]/", "Bad IPv6 address"},
      {"https://[::1.2.3.04]/", "Bad IPv6 address"},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", "Bad IPv6 address"},
      {"https://[::1.2.3.4:5]/", "Bad IPv6 address"},
      {"https://[fe80::1%]/", "Bad IPv6 address"},
      {"https://[fe80::1%25e!h]/", "Bad IPv6 address"},
      {"https://x.example/a b", "Bad path"},
      {"https://x.example/p\tq", "Bad path"},
      {"https://x.example/p?a b", "Bad query"},
      {"https://x.example/p?q\x7f", "Bad query"},
      {"https://x.example/p#f g", "Bad fragment"},
      {"https://x.example/p?a#f\tg", "Bad fragment"},
  };
  // On an unexpected success, the message prints what was parsed through ToString, and the cause
  // text must match exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    Error err = ParseUrl(c.text, &url);
    ASSERT_TRUE(err.failed()) << url.ToString();
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(UrlTest, TextFromFields) {
  struct Case {
    Url url;
    const char* request_target;
    const char* text;
  };
  // Url's aggregate order is scheme, host, zone, port, path, query. The second row shows an empty
  // path written as "/" by both RequestTarget and ToString. The last row shows that a zone is
  // escaped as "%25" and that an explicit 443 is kept.
  const Case cases[] = {
      {{"https", "x.example", "", -1, "/a", "b=1"}, "/a?b=1", "https://x.example/a?b=1"},
      // A path left empty still names the root.
      {{"https", "x.example", "", 8443, "", ""}, "/", "https://x.example:8443/"},
      {{"http", "::1", "", -1, "/", ""}, "/", "http://[::1]/"},
      {{"https", "fe80::1", "eth0", 443, "/p", "q"}, "/p?q", "https://[fe80::1%25eth0]:443/p?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.url.RequestTarget(), c.request_target);
    EXPECT_EQ(c.url.ToString(), c.text);
  }
}

// One reference and its expected ToString text, for the tables that share one fixed base.
struct ResolveCase {
  const char* reference;
  const char* want;
};

// Uses the text overload, so the base is parsed anew for each case, and the result is compared as
// the target's ToString text.
void ExpectResolved(const std::string& base, const ResolveCase& c) {
  SCOPED_TRACE(base + " + " + c.reference);
  std::string got;
  Error err = ResolveReference(base, c.reference, &got);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(got, c.want);
}

// RFC 3986 5.4.1 over https. Fragments are dropped, and "//g" gains the
// root path that http and https give an empty one; "g:h" is refused below.
TEST(ResolveReferenceTest, Rfc3986NormalExamples) {
  const ResolveCase cases[] = {
      {"g", "https://a/b/c/g"},
      {"./g", "https://a/b/c/g"},
      {"g/", "https://a/b/c/g/"},
      {"/g", "https://a/g"},
      {"//g", "https://g/"},
      {"?y", "https://a/b/c/d;p?y"},
      {"g?y", "https://a/b/c/g?y"},
      {"#s", "https://a/b/c/d;p?q"},
      {"g#s", "https://a/b/c/g"},
      {"g?y#s", "https://a/b/c/g?y"},
      {";x", "https://a/b/c/;x"},
      {"g;x", "https://a/b/c/g;x"},
      {"g;x?y#s", "https://a/b/c/g;x?y"},
      {"", "https://a/b/c/d;p?q"},
      {".", "https://a/b/c/"},
      {"./", "https://a/b/c/"},
      {"..", "https://a/b/"},
      {"../", "https://a/b/"},
      {"../g", "https://a/b/g"},
      {"../..", "https://a/"},
      {"../../", "https://a/"},
      {"../../g", "https://a/g"},
  };
  for (const ResolveCase& c : cases) ExpectResolved("https://a/b/c/d;p?q", c);
}

// RFC 3986 5.4.2; "http:g" is refused below (the strict reading).
TEST(ResolveReferenceTest, Rfc3986AbnormalExamples) {
  // More ".." segments than the base path has stop at the root; "g.", ".g", "g.." and "..g" are
  // ordinary segments, not dot segments; dot segments after "?" stay in the query; whatever
  // follows "#" is dropped with the fragment.
  const ResolveCase cases[] = {
      {"../../../g", "https://a/g"},
      {"../../../../g", "https://a/g"},
      {"/./g", "https://a/g"},
      {"/../g", "https://a/g"},
      {"g.", "https://a/b/c/g."},
      {".g", "https://a/b/c/.g"},
      {"g..", "https://a/b/c/g.."},
      {"..g", "https://a/b/c/..g"},
      {"./../g", "https://a/b/g"},
      {"./g/.", "https://a/b/c/g/"},
      {"g/./h", "https://a/b/c/g/h"},
      {"g/../h", "https://a/b/c/h"},
      {"g;x=1/./y", "https://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "https://a/b/c/y"},
      {"g?y/./x", "https://a/b/c/g?y/./x"},
      {"g?y/../x", "https://a/b/c/g?y/../x"},
      {"g#s/./x", "https://a/b/c/g"},
      {"g#s/../x", "https://a/b/c/g"},
  };
  for (const ResolveCase& c : cases) ExpectResolved("https://a/b/c/d;p?q", c);
}

TEST(ResolveReferenceTest, Table) {
  struct Case {
    const char* location;
    const char* want;
  };
  // The base path's last segment is "token", so relative paths resolve against "/a/b/": "next"
  // gives "/a/b/next" and "../up" gives "/a/up".
  const std::string base = "https://svc.example/a/b/token?uuid=1";
  // "?uuid=2" swaps only the query. A raw blank, which ParseUrl would refuse as "Bad path", is
  // encoded as %20 here.
  const Case cases[] = {
      {"https://other.example/x?y=1", "https://other.example/x?y=1"},
      {"//cdn.example/t", "https://cdn.example/t"},
      {"/root", "https://svc.example/root"},
      {"next", "https://svc.example/a/b/next"},
      {"../up", "https://svc.example/a/up"},
      {"?uuid=2", "https://svc.example/a/b/token?uuid=2"},
      {"/with space", "https://svc.example/with%20space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::string got;
    Error err = ResolveReference(base, c.location, &got);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(got, c.want);
  }
}

// What servers put in Location beyond RFC 3986, and how it is normalised.
TEST(ResolveReferenceTest, LocationsAsServersSendThem) {
  const ResolveCase cases[] = {
      {"/p?q=a b", "https://svc.example/p?q=a%20b"},
      {"/p?q=a b#f g", "https://svc.example/p?q=a%20b"},
      {"g h/../i", "https://svc.example/a/b/i"},
      {"/\xc3\xa9?x=\xc3\xa9", "https://svc.example/%C3%A9?x=%C3%A9"},
      {"/p\"<>{}|^`", "https://svc.example/p%22%3C%3E%7B%7D%7C%5E%60"},
      // A backslash stays in the path: no way to another host.
      {"\\\\evil.example\\x", "https://svc.example/a/b/%5C%5Cevil.example%5Cx"},
      // Escapes pass as written, broken ones too.
      {"/hop/4?x=%20y", "https://svc.example/hop/4?x=%20y"},
      {"/a%2Fb%zz%2", "https://svc.example/a%2Fb%zz%2"},
      // Not a scheme, so a relative path.
      {"1https://x.example/", "https://svc.example/a/b/1https://x.example/"},
      {"https://X.Example:443/P", "https://x.example:443/P"},
      {"//X.example:0443/p", "https://x.example:443/p"},
      {"HTTPS://x.example", "https://x.example/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"https://\xc3\xa9.example/", "https://\xc3\xa9.example/"},
      // Resolution is not where plain http is refused: the request is.
      {"http://token.quillrelay.test/t", "http://token.quillrelay.test/t"},
      {"?", "https://svc.example/a/b/token"},
      {"#frag", "https://svc.example/a/b/token?uuid=1"},
  };
  for (const ResolveCase& c : cases) ExpectResolved("https://svc.example/a/b/token?uuid=1", c);
}

TEST(ResolveReferenceTest, BaseForms) {
  struct Case {
    const char* base;
    const char* reference;
    const char* want;
  };
  // The base is normalised before resolving: its zone and port carry over to a relative target; a
  // base with no path acts as "/"; its dot segments and fragment go first ("/a/./b/../c" is
  // "/a/c"); a network-path reference keeps the base's http; non-ASCII base path bytes come out
  // percent-encoded.
  const Case cases[] = {
      {"https://[fe80::1%25eth0]:8443/a/b", "c", "https://[fe80::1%25eth0]:8443/a/c"},
      {"https://x.example", "g", "https://x.example/g"},
      {"https://X.example:0443/a/./b/../c?q#f", "?y", "https://x.example:443/a/c?y"},
      {"http://x.example/a", "//y.example/b", "http://y.example/b"},
      {"https://x.example/\xc3\xa9/", "f", "https://x.example/%C3%A9/f"},
  };
  // The braces build a ResolveCase from the row's reference and expected text.
  for (const Case& c : cases) ExpectResolved(c.base, {c.reference, c.want});
}

TEST(ResolveReferenceTest, Refused) {
  struct Case {
    const char* base;
    const char* reference;
    const char* error;
  };
  const char kBase[] = "https://svc.example/a/b/token?uuid=1";
  // "g:h" and "http:g" carry a scheme, so they are parsed as absolute addresses and refused, not
  // read as relative paths. Network-path references ("//", "///p", ":8o") face the same host and
  // port checks. Control bytes still fail where blanks would be encoded. The last three rows fail
  // on the base alone.
  const Case cases[] = {
      {kBase, "g:h", "Unsupported URL scheme"},
      {kBase, "ftp://svc.example/x", "Unsupported URL scheme"},
      {kBase, "https:g", "Unsupported number of slashes following scheme"},
      {kBase, "http:g", "Unsupported number of slashes following scheme"},
      {kBase, "//", "No host part in the URL"},
      {kBase, "///p", "No host part in the URL"},
      {kBase, "https://", "No host part in the URL"},
      {kBase, "https://u:p@svc.example/t", "Credentials was passed in the URL when prohibited"},
      {kBase, "https://x.example:99999/",
       "Port number was not a decimal number between 0 and 65535"},
      {kBase, "//x.example:8o/", "Port number was not a decimal number between 0 and 65535"},
      {kBase, "https://bad host/", "Bad hostname"},
      {kBase, "https://[::1/", "Bad IPv6 address"},
      {kBase, "/p\tq", "Bad path"},
      {kBase, "/p?a\tb", "Bad query"},
      {kBase, "/p#a\x01", "Bad fragment"},
      // The base is checked as any address is.
      {"svc.example/a", "g", "Bad scheme"},
      {"https://bad host/", "/x", "Bad hostname"},
      {"https://x.example/a b", "c", "Bad path"},
  };
  // On an unexpected success, the message prints the text that was resolved.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    std::string got;
    Error err = ResolveReference(c.base, c.reference, &got);
    ASSERT_TRUE(err.failed()) << got;
    EXPECT_EQ(err.text(), c.error);
  }
}

// The same Url is passed as both base and target, so the result must come out as if the base had
// been read in full before being overwritten. The relative reference keeps port 8443. The
// network-path reference replaces host and port, leaving no explicit port.
TEST(ResolveReferenceTest, TargetMayBeTheBase) {
  Url url;
  ASSERT_TRUE(ParseUrl("https://svc.example:8443/a/b/c?q", &url).ok());
  ASSERT_TRUE(ResolveReference(url, "../d?r", &url).ok());
  EXPECT_EQ(url.ToString(), "https://svc.example:8443/a/d?r");
  ASSERT_TRUE(ResolveReference(url, "//other.example/e", &url).ok());
  EXPECT_EQ(url.ToString(), "https://other.example/e");
}

}  // namespace
}  // namespace quillrelay::http
