/*
 * Table tests for the proxy decision. SelectProxyEnvironment is given a lookup over a map in place
 * of the process environment, NoProxyExempts is checked one kind of entry at a time, and ProxyFor
 * is checked for both outcomes. Each row runs under a SCOPED_TRACE naming its input, so a failed
 * expectation says which row broke.
 */
#include "http/https_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillrelay::http {
namespace {

// A name missing from a row's map reads as "", the same as a value set but empty, so both routes
// to the lower-case fallback are covered.
TEST(SelectProxyEnvironmentTest, UpperCaseFirstLowerCaseWhenEmpty) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_proxy;
    std::string want_no_proxy;
  };
  // The rows cover nothing set, upper case winning over lower case, an empty upper-case value
  // falling through to lower case, and lower case alone, for each pair. The last row shows that
  // HTTP_PROXY and ALL_PROXY are never read.
  const Case cases[] = {
      {{}, "", ""},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "http://upper:1",
       ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, "http://lower:2", ""},
      {{{"https_proxy", "http://lower:2"}}, "http://lower:2", ""},
      {{{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, "", "a.example"},
      {{{"NO_PROXY", ""}, {"no_proxy", "b.example"}}, "", "b.example"},
      // Only the https variables count for an https service.
      {{{"HTTP_PROXY", "http://plain:3"}, {"ALL_PROXY", "http://all:4"}}, "", ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    // The lookup is called with plain names; std::map::find turns each into a std::string key.
    ProxyEnvironment got = SelectProxyEnvironment([&](const char* name) -> std::string {
      auto it = c.env.find(name);
      return it == c.env.end() ? "" : it->second;
    });
    EXPECT_EQ(got.https_proxy, c.want_proxy);
    EXPECT_EQ(got.no_proxy, c.want_no_proxy);
  }
}

// Look-alikes such as badexample.com and example.com.evil must fail. "*." is not the wildcard, a
// port that is not a number or does not match turns its entry off, IPv6 compares by address
// (2001:DB8:0:0:0:0:0:1 equals 2001:db8::1), and a /33 on IPv4 matches nothing.
TEST(NoProxyExemptsTest, Table) {
  struct Case {
    const char* no_proxy;
    const char* host;
    int port;
    bool want;
  };
  const Case cases[] = {
      {"", "token.example.com", 443, false},
      {"*", "token.example.com", 443, true},
      {" * ", "token.example.com", 443, true},
      {"*.", "token.example.com", 443, false},
      // Plain domains: the host and its subdomains, not look-alikes.
      {"example.com", "example.com", 443, true},
      {"example.com", "token.example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil", 443, false},
      // A leading "." or "*." means subdomains only.
      {".example.com", "token.example.com", 443, true},
      {".example.com", "example.com", 443, false},
      {"*.example.com", "token.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      // Case, blanks, empty entries, several entries.
      {"EXAMPLE.com", "Token.Example.COM", 443, true},
      {"other.org, ,  example.com ", "token.example.com", 443, true},
      {",,", "token.example.com", 443, false},
      {"other.org,another.net", "token.example.com", 443, false},
      // Ports.
      {"example.com:443", "token.example.com", 443, true},
      {"example.com:8443", "token.example.com", 443, false},
      {"example.com:x", "token.example.com", 443, false},
      {"10.1.2.3:443", "10.1.2.3", 443, true},
      {"10.1.2.3:80", "10.1.2.3", 443, false},
      {"[::1]:443", "::1", 443, true},
      {"[::1]:80", "[::1]", 443, false},
      // IP literals.
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.30", 443, false},
      {"10.1.2.3", "example.com", 443, false},
      {"::1", "[::1]", 443, true},
      {"::1", "::2", 443, false},
      {"[::1]", "::1", 443, true},
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", 443, true},
      {"::ffff:10.1.2.3", "10.1.2.3", 443, true},
      // Networks.
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/24", "192.168.1.77", 443, true},
      {"192.168.1.0/24", "192.168.2.1", 443, false},
      {"0.0.0.0/0", "8.8.8.8", 443, true},
      {"10.0.0.0/8", "10.example.com", 443, false},
      {"fd00::/8", "fd12:3456::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("NO_PROXY=") + c.no_proxy + " host=" + c.host + ":" +
                 std::to_string(c.port));
    EXPECT_EQ(NoProxyExempts(c.no_proxy, c.host, c.port), c.want);
  }
}

// svc.internal.example ends in ".internal.example", so it goes direct and gets "".
TEST(ProxyForTest, ProxyUnlessExempt) {
  ProxyEnvironment env{"http://proxy.local:3128", "internal.example"};
  EXPECT_EQ(ProxyFor(env, "token.example.com", 443), "http://proxy.local:3128");
  EXPECT_EQ(ProxyFor(env, "svc.internal.example", 443), "");
  // NO_PROXY alone never invents a proxy.
  EXPECT_EQ(ProxyFor(ProxyEnvironment{"", "other"}, "token.example.com", 443), "");
}

}  // namespace
}  // namespace quillrelay::http
