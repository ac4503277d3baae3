#include "http/https.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace quillrelay::http {
namespace {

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
