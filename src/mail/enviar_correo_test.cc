/*
 * Table tests for two choices made while sending. The first is the name AuthenticationUser gives
 * each request that ValidarCorreo has accepted. The second is the client settings
 * NewSmtpClientForRequest produces for each delivery mode, read back through client->settings().
 * The client tests pass FixedHost, and they check the settings in failure rows too.
 */
#include "mail/enviar_correo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quillrelay {
namespace {

// The request as ValidarCorreo leaves it, then the name the client
// authenticates as.
TEST(AuthenticationUserTest, Table) {
  // Oauth and OauthUUID are separate columns so the table can hold a request carrying its own
  // token (UUID set, Oauth false), where User, not From, must come out.
  struct Case {
    const char* name;
    bool oauth;
    std::string oauth_uuid;
    std::string user;
    std::string from;
    std::string want;
  };
  // Only whether OauthUUID is empty matters to the code under test; the same value serves every
  // token case.
  const std::string kUuid = "4f1c2b7e-uuid";
  const Case cases[] = {
      // Token fetched from the service: the sender's address.
      {"display name with accents", true, kUuid, "",
       "Jos\xC3\xA9 P\xC3\xA9rez <remitente@example.test>", "remitente@example.test"},
      {"bare address unchanged", true, kUuid, "", "remitente@example.test",
       "remitente@example.test"},
      {"angle brackets without a name", true, kUuid, "", "<remitente@example.test>",
       "remitente@example.test"},
      {"quoted display name with a comma", true, kUuid, "",
       "\"P\xC3\xA9rez, Jos\xC3\xA9\" <jp@example.test>", "jp@example.test"},
      {"encoded-word display name", true, kUuid, "", "=?utf-8?q?Jos=C3=A9?= <jp@example.test>",
       "jp@example.test"},
      {"comment as display name", true, kUuid, "", "jp@example.test (Jos\xC3\xA9)",
       "jp@example.test"},
      {"blanks around a bare address", true, kUuid, "", "  jp@example.test\t", "jp@example.test"},
      {"group of one mailbox", true, kUuid, "", "Ventas: Jos\xC3\xA9 <jp@example.test>;",
       "jp@example.test"},
      {"quoted local part stays quoted", true, kUuid, "", "\"jose perez\"@example.test",
       "\"jose perez\"@example.test"},
      {"quoted local part after a display name", true, kUuid, "",
       "Jos\xC3\xA9 <\"jose perez\"@example.test>", "\"jose perez\"@example.test"},
      {"non-ASCII address unchanged", true, kUuid, "",
       "\xC3\xB1"
       "and\xC3\xBA@ejemplo.es",
       "\xC3\xB1"
       "and\xC3\xBA@ejemplo.es"},
      {"user in the document ignored", true, kUuid, "otro@example.test",
       "Jos\xC3\xA9 <jp@example.test>", "jp@example.test"},
      // Not one mailbox: From as written, as before.
      {"no address at all", true, kUuid, "", "Jos\xC3\xA9 P\xC3\xA9rez",
       "Jos\xC3\xA9 P\xC3\xA9rez"},
      {"two mailboxes", true, kUuid, "", "a@example.test, b@example.test",
       "a@example.test, b@example.test"},
      {"unclosed angle bracket", true, kUuid, "", "Jos\xC3\xA9 <jp@example.test",
       "Jos\xC3\xA9 <jp@example.test"},
      // Without oauth the document's user is the identity, whatever From.
      {"document token, plain user", false, kUuid, "cuenta@example.test",
       "Jos\xC3\xA9 P\xC3\xA9rez <remitente@example.test>", "cuenta@example.test"},
      {"document token, user with a display name", false, kUuid, "Cuenta <cuenta@example.test>",
       "remitente@example.test", "Cuenta <cuenta@example.test>"},
      {"password mode", false, "", "Cuenta <cuenta@example.test>",
       "Jos\xC3\xA9 <remitente@example.test>", "Cuenta <cuenta@example.test>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, port, password, token and To are the same for every case, so only the table's
    // columns decide the result.
    DatosMail d;
    d.Server = "smtp.example.test";
    d.Port = 587;
    d.Oauth = c.oauth;
    d.OauthUUID = c.oauth_uuid;
    d.User = c.user;
    d.Pass = "app-password";
    d.AccessToken = "tok";
    d.From = c.from;
    d.To = "rcpt@example.test";
    // ASSERT ends a case whose request fails validation, so it is reported as a validation failure
    // rather than as a wrong name.
    ASSERT_TRUE(ValidarCorreo(d).ok());
    EXPECT_EQ(mail::AuthenticationUser(d), c.want);
  }
}

// Passed as host_name; an empty function would make client creation use the operating system's
// host name instead.
Error FixedHost(std::string* out) {
  *out = "relayhost";
  return Error();
}

TEST(NewSmtpClientForRequestTest, ModeTable) {
  using smtp::Mechanism;
  using smtp::TlsPolicy;
  // The settings the client should hold afterwards. Username and secret stay empty in the rows
  // where the port option fails, because the options after it are not applied.
  struct Case {
    const char* name;
    DatosMail request;
    std::string error;
    TlsPolicy policy;
    bool implicit_tls;
    Mechanism mechanism;
    std::string username;
    std::string secret;
  };
  // Pass and AccessToken differ, so the secret in the settings shows which mode was chosen: "pw"
  // for password mode, "tok" for token mode.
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
    std::unique_ptr<smtp::Client> client;
    Error err = mail::NewSmtpClientForRequest(c.request, &client, FixedHost);
    // *out is set even when creation fails; without this assertion the failure rows would read
    // settings through a null pointer.
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(err.text(), c.error);
    // In the password bad-port row implicit_tls and LOGIN are on although an error is returned,
    // because Ssl and Login are applied without checking it. In the token row they stay false and
    // kNone, since token mode has no such step.
    const smtp::Settings& s = client->settings();
    EXPECT_EQ(s.tls_policy, c.policy);
    EXPECT_EQ(s.implicit_tls, c.implicit_tls);
    EXPECT_EQ(s.mechanism, c.mechanism);
    EXPECT_EQ(s.username, c.username);
    EXPECT_EQ(s.secret, c.secret);
  }
}

}  // namespace
}  // namespace quillrelay
