/*
 * Checks the payload bytes and behaviour of the LOGIN and XOAUTH2 mechanisms. It covers XOAUTH2's
 * initial response and its empty answers, and LOGIN's refusal without TLS except for three exact
 * loopback names. It also covers LOGIN's count-based answers, with server text escaped.
 */
#include "smtp/sasl.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::smtp {
namespace {

TEST(XOAuth2Test, InitialResponseBytes) {
  auto m = NewXOAuth2Mechanism("ana@example.com", "ya29.tok");
  std::string initial;
  bool has_initial = false;
  // No encryption demand of its own: the policy provides it.
  ASSERT_TRUE(m->Start("smtp.example.com", false, &initial, &has_initial).ok());
  EXPECT_TRUE(has_initial);
  EXPECT_EQ(initial, std::string("user=ana@example.com\x01"
                                 "auth=Bearer ya29.tok\x01\x01"));
  EXPECT_EQ(m->Name(), "XOAUTH2");
  EXPECT_FALSE(m->CancelsWithStar());

  // Preset to junk so the check proves Next clears the response rather than leaving it as it was.
  std::string response = "junk";
  ASSERT_TRUE(m->Next("{\"status\":\"401\"}", &response).ok());
  EXPECT_EQ(response, "");
}

TEST(XOAuth2Test, EmptyTokenStillEndsWithTwoSeparators) {
  auto m = NewXOAuth2Mechanism("ana@example.com", "");
  std::string initial;
  bool has_initial = false;
  // With an empty token, the two trailing 0x01 bytes remain.
  ASSERT_TRUE(m->Start("h", true, &initial, &has_initial).ok());
  EXPECT_EQ(initial, std::string("user=ana@example.com\x01"
                                 "auth=Bearer \x01\x01"));
}

TEST(LoginTest, StartNeedsEncryptionOrLoopbackName) {
  struct Case {
    const char* host;
    bool encrypted;
    bool ok;
  };
  // Host names compare as exact strings: no case folding, no brackets stripped, and no other
  // loopback address or socket path counts.
  const Case cases[] = {
      {"localhost", false, true},
      {"127.0.0.1", false, true},
      {"::1", false, true},
      {"smtp.example.com", true, true},
      {"smtp.example.com", false, false},
      {"LOCALHOST", false, false},
      {"127.0.0.2", false, false},
      {"[::1]", false, false},
      {"/run/smtp.sock", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.encrypted ? " tls" : " clear"));
    auto m = NewLoginMechanism("u", "p");
    // The preset outputs prove that Start resets has_initial when it succeeds.
    std::string initial = "x";
    bool has_initial = true;
    Error err = m->Start(c.host, c.encrypted, &initial, &has_initial);
    if (c.ok) {
      EXPECT_TRUE(err.ok());
      EXPECT_FALSE(has_initial);
    } else {
      EXPECT_EQ(err.text(), "unencrypted connection");
    }
  }
}

TEST(LoginTest, AnswersByCountIgnoringPrompts) {
  auto m = NewLoginMechanism("ana", "s3cret");
  std::string r;
  ASSERT_TRUE(m->Next("Password:", &r).ok());  // text ignored: first is the user
  EXPECT_EQ(r, "ana");
  ASSERT_TRUE(m->Next("Username:", &r).ok());
  EXPECT_EQ(r, "s3cret");
  Error third = m->Next("Again?", &r);
  EXPECT_EQ(third.text(), "unexpected server response: Again?");
  // A fresh mechanism reaches its third challenge with control bytes, which come back escaped: BEL
  // as \a, CR and LF as \r\n, and a lone 0x9b as \x9b.
  auto hostile = NewLoginMechanism("ana", "s3cret");
  ASSERT_TRUE(hostile->Next("", &r).ok());
  ASSERT_TRUE(hostile->Next("", &r).ok());
  EXPECT_EQ(hostile->Next("\x1b]52;c;cHduZWQ=\x07\r\n\x9b", &r).text(),
            "unexpected server response: \\x1b]52;c;cHduZWQ=\\a\\r\\n\\x9b");
  EXPECT_TRUE(m->CancelsWithStar());
  EXPECT_EQ(m->Name(), "LOGIN");
}

}  // namespace
}  // namespace quillrelay::smtp
