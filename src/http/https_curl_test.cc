#include "http/https.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

namespace quillrelay::http {
namespace {

TEST(SelectProxyEnvironmentTest, UpperCaseFirstLowerCaseWhenEmpty) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_proxy;
    std::string want_no_proxy;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "http://upper:1", ""},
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
    ProxyEnvironment got = SelectProxyEnvironment([&](const char* name) -> std::string {
      auto it = c.env.find(name);
      return it == c.env.end() ? "" : it->second;
    });
    EXPECT_EQ(got.https_proxy, c.want_proxy);
    EXPECT_EQ(got.no_proxy, c.want_no_proxy);
  }
}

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

TEST(ProxyForTest, ProxyUnlessExempt) {
  ProxyEnvironment env{"http://proxy.local:3128", "internal.example"};
  EXPECT_EQ(ProxyFor(env, "token.example.com", 443), "http://proxy.local:3128");
  EXPECT_EQ(ProxyFor(env, "svc.internal.example", 443), "");
  // NO_PROXY alone never invents a proxy.
  EXPECT_EQ(ProxyFor(ProxyEnvironment{"", "other"}, "token.example.com", 443), "");
}

// A loopback TCP listener that never accepts: connections complete in the
// kernel and then hear nothing, as from a service that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      port_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

HttpsSettings DirectSettings() {
  HttpsSettings s;  // no proxy: these tests stay on loopback
  s.user_agent = "quillrelay-test";
  return s;
}

TEST(HttpsGetTest, RefusedConnectionIsGetWithAddressAndCause) {
  int port;
  {
    SilentListener closed;  // take a free port, then let it go
    port = closed.port();
  }
  ASSERT_GT(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/token?uuid=a%20b";
  HttpsReply reply;
  Error err = HttpsGet(url, DirectSettings(), &reply);
  ASSERT_TRUE(err.failed());
  const std::string prefix = "Get \"" + url + "\": ";
  EXPECT_EQ(err.text().substr(0, prefix.size()), prefix) << err.text();
  EXPECT_GT(err.text().size(), prefix.size());
  EXPECT_EQ(err.text().find('\n'), std::string::npos);
}

TEST(HttpsGetTest, SilentServerHitsTheHandshakeLimit) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  HttpsSettings s = DirectSettings();
  s.tls_handshake_timeout_ms = 1000;
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  HttpsReply reply;
  Error err = HttpsGet(url, s, &reply);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.text(), "Get \"" + url + "\": TLS handshake timeout");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpsGetTest, SilentServerHitsTheOverallLimitFirstWhenShorter) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  HttpsSettings s = DirectSettings();
  s.overall_timeout_ms = 500;
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  HttpsReply reply;
  Error err = HttpsGet(url, s, &reply);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string prefix = "Get \"" + url + "\": ";
  ASSERT_EQ(err.text().substr(0, prefix.size()), prefix) << err.text();
  // libcurl words the limit by the phase it struck in: "Operation timed out
  // after 500 milliseconds" or, when it falls inside the TLS handshake of a
  // loaded machine, "SSL connection timeout".
  EXPECT_TRUE(err.text().find("timed out") != std::string::npos ||
              err.text().find("timeout") != std::string::npos)
      << err.text();
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpsGetTest, UnparsableAddressIsAParseErrorWithTheAddressQuoted) {
  HttpsReply reply;
  Error err = HttpsGet("https://bad host/\"q\"\\", DirectSettings(), &reply);
  const std::string prefix = "parse \"https://bad host/\\\"q\\\"\\\\\": ";
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text().substr(0, prefix.size()), prefix) << err.text();
}

}  // namespace
}  // namespace quillrelay::http
