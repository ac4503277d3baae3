#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "smtp/client.h"
#include "smtp/settings.h"

namespace quillrelay::smtp {
namespace {

Error FixedHost(std::string* out) {
  *out = "relayhost";
  return Error();
}

TEST(SettingsTest, DefaultsAndHelloName) {
  Settings s;
  ASSERT_TRUE(NewSettings("mail.example.com", {}, FixedHost, &s).ok());
  EXPECT_EQ(s.host, "mail.example.com");
  EXPECT_EQ(s.tls_server_name, "mail.example.com");
  EXPECT_EQ(s.port, 25);
  EXPECT_EQ(s.tls_policy, TlsPolicy::kMandatory);
  EXPECT_FALSE(s.implicit_tls);
  EXPECT_EQ(s.mechanism, Mechanism::kNone);
  EXPECT_EQ(s.timeout.count(), 15000);
  EXPECT_EQ(s.hello_name, "relayhost");
  EXPECT_FALSE(s.unix_socket);
}

TEST(SettingsTest, HostNameFailure) {
  Settings s;
  Error err = NewSettings("mail.example.com", {WithPort(587)},
                          [](std::string*) { return Error::Fail("permission denied"); }, &s);
  EXPECT_EQ(err.text(), "failed to read local hostname: permission denied");
}

TEST(SettingsTest, PolicyNames) {
  EXPECT_EQ(TlsPolicyName(TlsPolicy::kMandatory), "TLSMandatory");
  EXPECT_EQ(TlsPolicyName(TlsPolicy::kOpportunistic), "TLSOpportunistic");
  EXPECT_EQ(TlsPolicyName(TlsPolicy::kNoTls), "NoTLS");
}

TEST(SettingsTest, CreationTable) {
  struct Case {
    std::string host;
    int64_t port;
    std::string error;  // empty: success
    std::string host_after;
    bool unix_socket;
  };
  const Case cases[] = {
      {"smtp.example.com", -1, "failed to apply option: invalid port number", "", false},
      {"smtp.example.com", 0, "failed to apply option: invalid port number", "", false},
      {"smtp.example.com", 1, "", "smtp.example.com", false},
      {"smtp.example.com", 65535, "", "smtp.example.com", false},
      {"smtp.example.com", 65536, "failed to apply option: invalid port number", "", false},
      {"unix://", 25, "hostname for client cannot be empty", "", true},
      {"unix:///run/smtp.sock", 25, "", "/run/smtp.sock", true},
      // The port is checked before the host, even for a socket path.
      {"unix:///run/smtp.sock", 70000, "failed to apply option: invalid port number", "", false},
      {"UNIX:///run/smtp.sock", 25, "", "UNIX:///run/smtp.sock", false},
      {"", 25, "hostname for client cannot be empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
    Settings s;
    Error err = NewSettings(c.host, {WithPort(c.port), WithUsername("u")}, FixedHost, &s);
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(s.host, c.host_after);
      EXPECT_EQ(s.port, c.port);
      EXPECT_EQ(s.tls_server_name, c.host);
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    EXPECT_EQ(s.unix_socket, c.unix_socket);
  }
}

TEST(SettingsTest, FailingOptionStopsLaterOptions) {
  Settings s;
  Error err = NewSettings("h", {WithUsername("first"), WithPort(0), WithUsername("second")},
                          FixedHost, &s);
  EXPECT_EQ(err.text(), "failed to apply option: invalid port number");
  EXPECT_EQ(s.username, "first");
}

TEST(ClientForRequestTest, ModeTable) {
  struct Case {
    const char* name;
    DatosMail datos;
    std::string error;
    TlsPolicy policy;
    bool implicit_tls;
    Mechanism mechanism;
    std::string username;
    std::string secret;
  };
  auto request = [](std::string uuid, bool ssl, bool login, int64_t port) {
    DatosMail d;
    d.Server = "smtp.example.com";
    d.Port = port;
    d.User = "user@example.com";
    d.Pass = "pw";
    d.OauthUUID = uuid;
    d.AccessToken = "tok";
    d.Ssl = ssl;
    d.Login = login;
    return d;
  };
  const Case cases[] = {
      {"token mode ignores ssl and login", request("uuid-1", true, true, 587), "",
       TlsPolicy::kMandatory, false, Mechanism::kXOAuth2, "user@example.com", "tok"},
      {"password plain", request("", false, false, 25), "", TlsPolicy::kOpportunistic, false,
       Mechanism::kNone, "user@example.com", "pw"},
      {"password ssl login", request("", true, true, 465), "", TlsPolicy::kOpportunistic, true,
       Mechanism::kLogin, "user@example.com", "pw"},
      // The port fails first, so the policy keeps its default; the switches
      // land on the client even though creation failed.
      {"password bad port", request("", true, true, 65536),
       "failed to apply option: invalid port number", TlsPolicy::kMandatory, true,
       Mechanism::kLogin, "", ""},
      {"token bad port", request("uuid-1", false, false, -5),
       "failed to apply option: invalid port number", TlsPolicy::kMandatory, false,
       Mechanism::kNone, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Client> client;
    Error err = NewClientForRequest(c.datos, &client, FixedHost);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(err.text(), c.error);
    const Settings& s = client->settings();
    EXPECT_EQ(s.tls_policy, c.policy);
    EXPECT_EQ(s.implicit_tls, c.implicit_tls);
    EXPECT_EQ(s.mechanism, c.mechanism);
    EXPECT_EQ(s.username, c.username);
    EXPECT_EQ(s.secret, c.secret);
  }
}

}  // namespace
}  // namespace quillrelay::smtp
