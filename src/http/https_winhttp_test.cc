#include "http/https_winhttp.h"

#include <gtest/gtest.h>

#include <string>

#include "http/https.h"
#include "os/thread.h"
#include "os/win32_windows.h"
// After windows.h, whose types it uses.
#include <winhttp.h>

namespace quillrelay::http {
namespace {

TEST(WinHttpProxyServerTest, Table) {
  const struct {
    const char* proxy;
    const char* server;  // nullptr: refused with `cause`
    const char* cause;
  } cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1:3128", ""},
      {"HTTP://Proxy.Example:8080/", "proxy.example:8080", ""},
      {"proxy.example:3128", "proxy.example:3128", ""},
      {"proxy.example", "proxy.example:1080", ""},
      {"http://[::1]:8080", "[::1]:8080", ""},
      {"[fd00::5]", "[fd00::5]:1080", ""},
      {"https://proxy.example:443", nullptr, "proxy: scheme \"https\" is not supported"},
      {"socks5://proxy.example:1080", nullptr, "proxy: scheme \"socks5\" is not supported"},
      // The password stays out of the text.
      {"http://user:s3cret@proxy.example:3128", nullptr,
       "proxy: Credentials was passed in the URL when prohibited"},
      // WinHTTP's list separators would name a second proxy.
      {"http://a.example;b.example:3128", nullptr, "proxy: Bad hostname"},
      {"a.example b.example", nullptr, "proxy: Bad hostname"},
      {"http://proxy.example:99999", nullptr,
       "proxy: Port number was not a decimal number between 0 and 65535"},
      {"http://", nullptr, "proxy: No host part in the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    std::string server = "untouched";
    Error err = WinHttpProxyServer(c.proxy, &server);
    if (c.server != nullptr) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(server, c.server);
    } else {
      EXPECT_EQ(err.text(), c.cause);
      EXPECT_EQ(server, "untouched");
    }
  }
}

TEST(StageWaitEndTest, Table) {
  // Limits of 30 s to connect and 10 s to shake hands; times in ms.
  const struct {
    const char* name;
    RequestStage stage;
    int64_t stage_started;
    int64_t exchange_end;
    int64_t end;
    bool stage_limit;
  } cases[] = {
      {"connecting", RequestStage::kConnecting, 1000, 61000, 31000, true},
      {"handshake after a quick connection", RequestStage::kHandshake, 1500, 61000, 11500, true},
      {"handshake after a slow connection", RequestStage::kHandshake, 29000, 61000, 39000, true},
      {"connecting late in the exchange", RequestStage::kConnecting, 50000, 61000, 61000, false},
      {"handshake late in the exchange", RequestStage::kHandshake, 55000, 61000, 61000, false},
      {"limits ending together count as the stage's", RequestStage::kHandshake, 51000, 61000, 61000,
       true},
      {"exchange", RequestStage::kExchange, 2000, 61000, 61000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StageWait wait = StageWaitEnd(c.stage, c.stage_started, c.exchange_end, 30000, 10000);
    EXPECT_EQ(wait.end_ms, c.end);
    EXPECT_EQ(wait.stage_limit, c.stage_limit);
  }
}

TEST(TimeoutCauseTest, Table) {
  const struct {
    RequestStage stage;
    bool stage_limit;
    const char* cause;
  } cases[] = {
      {RequestStage::kConnecting, true, "Connection timed out after 30012 milliseconds"},
      {RequestStage::kHandshake, true, "TLS handshake timeout"},
      // The exchange's remainder was shorter than the stage's own limit.
      {RequestStage::kConnecting, false,
       "Operation timed out after 30012 milliseconds with 512 bytes received"},
      {RequestStage::kHandshake, false,
       "Operation timed out after 30012 milliseconds with 512 bytes received"},
      {RequestStage::kExchange, true,
       "Operation timed out after 30012 milliseconds with 512 bytes received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    EXPECT_EQ(TimeoutCause(c.stage, c.stage_limit, 30012, 512), c.cause);
  }
}

TEST(CertificateFailureCauseTest, FirstFaultInOpenSslOrder) {
  const struct {
    const char* name;
    unsigned long flags;
    const char* cause;
  } cases[] = {
      {"unknown CA", WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"wrong name", WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
       "SSL: no alternative certificate subject name matches target host name 'token.example'"},
      {"expired", WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "SSL certificate problem: certificate has expired"},
      {"wrong usage", WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
       "SSL certificate problem: unsupported certificate purpose"},
      {"revoked", WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED,
       "SSL certificate problem: certificate revoked"},
      {"bad signature", WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT,
       "SSL certificate problem: certificate signature failure"},
      {"trust before name",
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"name before validity",
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
           WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
       "SSL: no alternative certificate subject name matches target host name 'token.example'"},
      {"purpose before name",
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
       "SSL certificate problem: unsupported certificate purpose"},
      // No certificate fault named: the system's text for the code is used.
      {"channel error alone", WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, ""},
      {"no flags", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertificateFailureCause(c.flags, "token.example"), c.cause);
  }
}

TEST(ShortBodyCauseTest, Table) {
  EXPECT_EQ(ShortBodyCause(100, 40), "transfer closed with 60 bytes remaining to read");
  EXPECT_EQ(ShortBodyCause(1, 0), "transfer closed with 1 bytes remaining to read");
  EXPECT_EQ(ShortBodyCause(100, 100), "");
  // Without a length (chunked, or closed-delimited) the end is the end.
  EXPECT_EQ(ShortBodyCause(std::nullopt, 0), "");
}

// A system out of threads fails the request with an error naming the
// request, never unwinds; nothing is sent, since no helper ever runs.
TEST(HttpsGetTest, NoThreadForTheRequest) {
  HttpsSettings settings;  // no proxy
  HttpsReply reply;
  os::FailThreadStartsForTesting(true);
  Error err = HttpsGet("https://127.0.0.1:9/token?uuid=x", settings, &reply);
  os::FailThreadStartsForTesting(false);
  EXPECT_EQ(err.text().rfind("Get \"https://127.0.0.1:9/token?uuid=x\": cannot start thread: ", 0),
            0u)
      << err.text();
}

}  // namespace
}  // namespace quillrelay::http
