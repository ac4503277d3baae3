/*
 * Table-driven tests pin down the two pure helpers behind ObtenerAccessToken without any network:
 * TokenRequestUrl's encoding of the uuid, and ReadTokenReply's choice of the access_token member
 * and its exact error texts. Each case runs under SCOPED_TRACE of its input, so a failure names
 * the uuid or body that caused it.
 */
#include "token/obtener_access_token.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::token {
namespace {

TEST(TokenRequestUrlTest, QueryKeepsOneMember) {
  struct Case {
    std::string uuid;
    std::string want;
  };
  // Reserved characters are encoded so the query keeps one member: a blank becomes %20, & becomes
  // %26 and = becomes %3D. An empty uuid leaves the address ending in uuid=.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000",
       "https://t.example/token?uuid=123e4567-e89b-12d3-a456-426614174000"},
      {"a b&c=d", "https://t.example/token?uuid=a%20b%26c%3Dd"},
      {"\xC3\xA9#", "https://t.example/token?uuid=%C3%A9%23"},
      {"", "https://t.example/token?uuid="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(TokenRequestUrl("https://t.example", c.uuid), c.want);
  }
}

TEST(ReadTokenReplyTest, Table) {
  const std::string kMissing = "la respuesta del servicio de token no contiene access_token";
  struct Case {
    std::string body;
    std::string want_error;  // empty: success
    std::string want_token;  // the token afterwards
  };
  // A later duplicate member wins, so a trailing null access_token fails even after a valid one.
  // Names match case-sensitively and only at the top level.
  const Case cases[] = {
      {R"({"access_token":"tok-1","expires_in":3600})", "", "tok-1"},
      {R"({"access_token":""})", "", ""},
      {R"({"access_token":"  spaced\t "})", "", "  spaced\t "},
      {R"({"access_token":"caf\u00e9 \"q\""})", "", "caf\xC3\xA9 \"q\""},
      {R"({"access_token":"first","access_token":"second"})", "", "second"},
      {R"({"access_token":"first","access_token":null})", kMissing, "previo"},
      {R"({"Access_Token":"x","ACCESS_TOKEN":"y"})", kMissing, "previo"},
      {R"({"data":{"access_token":"nested"}})", kMissing, "previo"},
      {R"({"access_token":42})", kMissing, "previo"},
      {R"({"access_token":["a"]})", kMissing, "previo"},
      {R"({"access_token":true})", kMissing, "previo"},
      {"null", kMissing, "previo"},
      {" \r\n{}\t", kMissing, "previo"},
      {"", "unexpected end of JSON input", "previo"},
      {R"({"access_token":"tok")", "unexpected end of JSON input", "previo"},
      {"<html>", "invalid character '<' looking for beginning of value", "previo"},
      {R"({"access_token":"tok"} x)", "invalid character 'x' after top-level value", "previo"},
      {R"(["access_token","tok"])", "json: cannot unmarshal array into value of type map",
       "previo"},
      {R"("tok")", "json: cannot unmarshal string into value of type map", "previo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Seeding token with previo shows that failures leave it untouched, while an empty
    // access_token still overwrites it.
    std::string token = "previo";
    Error err = ReadTokenReply(c.body, &token);
    EXPECT_EQ(err.text(), c.want_error);
    EXPECT_EQ(err.failed(), !c.want_error.empty());
    EXPECT_EQ(token, c.want_token);
  }
}

}  // namespace
}  // namespace quillrelay::token
