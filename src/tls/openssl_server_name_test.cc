/*
 * Tests the OpenSSL client's handling of the server name from start to finish. An Issuer issues
 * leaves with chosen names, and ClientVerifier verifies each one as the handshake would. Each
 * outcome is compared as OpenSSL's error text, so a wrong verdict shows up as a readable string.
 * One trusted issuer, one untrusted issuer and one verifier are made once for the whole suite and
 * shared by every case. The tables cover the matching rule, where the name check falls between
 * trust and validity, and which SNI goes out.
 */
#include "tls/openssl_server_name.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "tls/openssl_server_name_testing.h"
#include "tls/openssl_symbols.h"

namespace quillrelay::tls {
namespace {

using server_name_testing::ClientVerifier;
using server_name_testing::Issuer;
using server_name_testing::LeafNames;

const std::string kLoopback4("\x7f\x00\x00\x01", 4);
// ::1 as the sixteen bytes of an IPv6 iPAddress entry: fifteen zeros, then 1.
const std::string kLoopback6 = std::string(15, '\0') + '\x01';

class ServerNameTest : public ::testing::Test {
 protected:
  // stranger_ needs a CA name of its own. Otherwise chain building could take issuer_'s root for
  // it, and its leaves would pass as trusted. The verifier's store holds only issuer_'s root.
  static void SetUpTestSuite() {
    const OpenSsl* api = nullptr;
    ASSERT_TRUE(LoadOpenSsl(&api).ok());
    issuer_ = new Issuer();
    stranger_ = new Issuer("quillrelay stranger CA");
    ASSERT_TRUE(issuer_->ok());
    ASSERT_TRUE(stranger_->ok());
    verifier_ = new ClientVerifier(issuer_->root());
    ASSERT_TRUE(verifier_->ok());
  }
  static void TearDownTestSuite() {
    delete verifier_;
    delete issuer_;
    delete stranger_;
    verifier_ = nullptr;
    issuer_ = stranger_ = nullptr;
  }

  // The verification's verdict in OpenSSL's words ("ok"), or "refused
  // before the handshake".
  static std::string Verdict(Issuer& signer, const LeafNames& names,
                             const std::string& server_name) {
    // An empty DER means OpenSSL would not write the leaf. It is reported as its own verdict, so
    // the case fails visibly instead of verifying nothing.
    const std::string der = signer.Issue(names);
    if (der.empty()) return "no certificate";
    const int result = verifier_->Verify(der, server_name);
    // Verify returns -1 only when SetServerName refused the name, as it does for a NUL inside the
    // name.
    if (result == -1) return "refused before the handshake";
    return X509_verify_cert_error_string(result);
  }

  static Issuer* issuer_;    // trusted
  static Issuer* stranger_;  // not trusted
  static ClientVerifier* verifier_;
};

Issuer* ServerNameTest::issuer_ = nullptr;
Issuer* ServerNameTest::stranger_ = nullptr;
ClientVerifier* ServerNameTest::verifier_ = nullptr;

TEST_F(ServerNameTest, VerificationDecidesByTheSharedRule) {
  struct Case {
    const char* name;
    LeafNames names;
    std::string server_name;
    std::string verdict;
  };
  const std::string mismatch = "hostname mismatch";
  // LeafNames braces fill dns, ip, cn in that order. For example, {{}, {kLoopback4}} is one
  // iPAddress entry and no dNSName, and {} gives no subjectAltName and no CN at all. The last two
  // rows show that a CN counts only when no DNS entry is present.
  const Case cases[] = {
      {"exact", {{"localhost"}}, "localhost", "ok"},
      {"another host", {{"localhost"}}, "mail.example.com", mismatch},
      {"case differs", {{"LocalHost"}}, "localhost", "ok"},
      // OpenSSL's own check refused both of these.
      {"root dot on the server name", {{"localhost"}}, "localhost.", "ok"},
      {"root dot on the entry", {{"localhost."}}, "localhost", "ok"},
      {"root dot on a one-label entry", {{"mail."}}, "mail", "ok"},
      {"wildcard with a root dot", {{"*.example.com"}}, "mail.example.com.", "ok"},
      // OpenSSL's own check took a leading dot for "any subdomain".
      {"leading dot vs a subdomain", {{"mail.example.com"}}, ".example.com", mismatch},
      {"leading dot vs a wildcard", {{"*.example.com"}}, ".example.com", mismatch},
      // OpenSSL's own check matched these byte for byte.
      {"literal star", {{"*"}}, "*", mismatch},
      {"literal partial star", {{"*x"}}, "*x", mismatch},
      {"literal star inside", {{"a*b"}}, "a*b", mismatch},
      {"space in both", {{"a b"}}, "a b", mismatch},
      {"8-bit byte in both", {{"m\xe4il"}}, "m\xe4il", mismatch},
      {"NUL in the entry", {{std::string("localhost\0.evil", 15)}}, "localhost", mismatch},
      {"NUL in the server name",
       {{"localhost"}},
       std::string("local\0host", 10),
       "refused before the handshake"},
      {"partial wildcard", {{"f*.example.com"}}, "foo.example.com", mismatch},
      {"wildcard over two labels", {{"*.example.com"}}, "a.b.example.com", mismatch},
      {"IPv4 entry", {{}, {kLoopback4}}, "127.0.0.1", "ok"},
      {"IPv6 entry, bracketed name", {{}, {kLoopback6}}, "[::1]", "ok"},
      {"IPv4 entry for a short form", {{}, {kLoopback4}}, "127.1", mismatch},
      {"DNS entry for an address", {{"127.0.0.1"}}, "127.0.0.1", mismatch},
      {"common name alone", {{}, {}, {{"localhost", V_ASN1_UTF8STRING}}}, "localhost", "ok"},
      {"common name beside a DNS entry",
       {{"other.example"}, {}, {{"localhost", V_ASN1_UTF8STRING}}},
       "localhost",
       mismatch},
      {"no name at all", {}, "localhost", mismatch},
  };
  // SCOPED_TRACE tags any failing EXPECT with the case's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verdict(*issuer_, c.names, c.server_name), c.verdict);
  }
}

// The name is judged where OpenSSL judged it: after the chain reaches a
// trust anchor, before the validity period.
TEST_F(ServerNameTest, NameComesBetweenTrustAndValidity) {
  struct Case {
    const char* name;
    bool trusted;
    long valid_for;
    std::string server_name;
    std::string verdict;
  };
  // A valid_for of -60 puts notAfter a minute in the past. An expired leaf with a wrong name
  // reports a mismatch, so the name check runs before validity. An untrusted leaf reports its
  // issuer whatever its name or dates, so chain building runs first.
  const Case cases[] = {
      {"expired, right name", true, -60, "localhost", "certificate has expired"},
      {"expired, wrong name", true, -60, "mail.example.com", "hostname mismatch"},
      {"untrusted, right name", false, 3600, "localhost", "unable to get local issuer certificate"},
      {"untrusted, wrong name", false, 3600, "mail.example.com",
       "unable to get local issuer certificate"},
      {"untrusted and expired, wrong name", false, -60, "mail.example.com",
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeafNames names;
    names.dns = {"localhost"};
    names.valid_for = c.valid_for;
    // The untrusted cases sign with stranger_, whose root is not in the verifier's store.
    EXPECT_EQ(Verdict(c.trusted ? *issuer_ : *stranger_, names, c.server_name), c.verdict);
  }
}

TEST_F(ServerNameTest, SniLeavesTheRootDotAndAddressesOut) {
  struct Case {
    std::string server_name;
    const char* sni;  // null: none
  };
  // The trailing root dot is dropped from the SNI. Address literals get no SNI, including a
  // bracketed IPv6 literal and "127.0.0.1.". "." becomes empty, so no SNI is set. "127.1" is not
  // read as an address, so it goes out unchanged.
  const Case cases[] = {
      {"localhost", "localhost"},
      {"localhost.", "localhost"},
      {"mail.example.com.", "mail.example.com"},
      {"127.0.0.1", nullptr},
      {"[::1]", nullptr},
      {"127.0.0.1.", nullptr},
      {".", nullptr},
      {"127.1", "127.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    // Each case gets a fresh context and session. SetServerName sets no SNI when the SNI would be
    // empty, so a reused session would still show the previous case's name.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    ASSERT_TRUE(ctx);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    ASSERT_TRUE(ssl);
    ASSERT_TRUE(SetServerName(ssl.get(), &c.server_name).ok());
    const char* sent = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (c.sni == nullptr) {
      EXPECT_EQ(sent, nullptr) << sent;
    } else {
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(std::string_view(sent), c.sni);
    }
  }
}

TEST_F(ServerNameTest, NameThatCannotGoOutAsSni) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  ASSERT_TRUE(ctx);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  ASSERT_TRUE(ssl);
  // A name with a NUL inside would go out cut short as a C string. It is refused with the plain
  // message, before OpenSSL is asked.
  const std::string with_nul("local\0host", 10);
  Error err = SetServerName(ssl.get(), &with_nul);
  EXPECT_EQ(err.text(), "tls: invalid server name");
}

}  // namespace
}  // namespace quillrelay::tls
