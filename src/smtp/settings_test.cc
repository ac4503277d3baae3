/*
 * Tests NewSettings with a fixed host-name reader: the defaults, each wrapped error text, the TLS
 * policy names, a table of port and host cases, and how the first failing option leaves later ones
 * unapplied.
 */
#include <gtest/gtest.h>

#include <string>

#include "smtp/settings.h"

namespace quillrelay::smtp {
namespace {

// Stands in as the HostNameFunc, so every successful case gets hello_name "relayhost".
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

// The host name is read before any option, so even a valid WithPort(587) never runs and the
// reader's failure is what is reported.
TEST(SettingsTest, HostNameFailure) {
  Settings s;
  Error err = NewSettings(
      "mail.example.com", {WithPort(587)},
      [](std::string*) { return Error::Fail("permission denied"); }, &s);
  EXPECT_EQ(err.text(), "failed to read local hostname: permission denied");
}

TEST(SettingsTest, PolicyNames) {
  EXPECT_EQ(TlsPolicyName(TlsPolicy::kMandatory), "TLSMandatory");
  EXPECT_EQ(TlsPolicyName(TlsPolicy::kOpportunistic), "TLSOpportunistic");
  EXPECT_EQ(TlsPolicyName(TlsPolicy::kNoTls), "NoTLS");
}

// Each row gives the expected error or, on success, the host left after stripping; unix_socket is
// checked in both cases to show how far NewSettings got.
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
    // WithUsername follows WithPort, so it only runs when the port is accepted.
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

// *out keeps what was applied before the failure: "first" stays, "second" never runs.
TEST(SettingsTest, FailingOptionStopsLaterOptions) {
  Settings s;
  Error err =
      NewSettings("h", {WithUsername("first"), WithPort(0), WithUsername("second")}, FixedHost, &s);
  EXPECT_EQ(err.text(), "failed to apply option: invalid port number");
  EXPECT_EQ(s.username, "first");
}

}  // namespace
}  // namespace quillrelay::smtp
