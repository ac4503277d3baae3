/*
 * Table-driven tests of request loading: DecodeDatosMail on raw JSON, CargarDatosMail on Base64
 * arguments together with what it prints, and the order in which ValidarCorreo checks fields.
 * Every case starts from a default DatosMail and compares all fields at once through Fields, so a
 * field set by mistake fails the comparison. The tables pin the exact error texts, case-folded
 * member names, the int64 limits, null handling, the file list's slot reuse and the JSON nesting
 * limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "codec/base64.h"
#include "request/datos_mail.h"
#include "request/datos_mail_json.h"

namespace quillrelay {
namespace {

// Tuples compare element by element, so one EXPECT_EQ covers every field; a field added to
// DatosMail goes unchecked until it is listed here too.
auto Fields(const DatosMail& d) {
  return std::make_tuple(d.Server, d.Port, d.Oauth, d.Ssl, d.Login, d.User, d.OauthUUID, d.Pass,
                         d.From, d.To, d.Cc, d.Bcc, d.Subject, d.Body, d.AccessToken, d.Files);
}

// Builds the deep-nesting inputs; for example, Repeat("[", 3) gives "[[[".
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct DecodeCase {
  std::string json;
  std::string error;  // empty: success
  // The whole record expected after decoding into a default DatosMail, on error as well as on
  // success.
  DatosMail want;
};

TEST(DecodeDatosMailTest, Table) {
  // U+FFFD in UTF-8, which the expectations show in place of lone surrogates and invalid bytes.
  const std::string kFffd = "\xef\xbf\xbd";
  // Each limit is tested from both sides. 9223372036854775807 and -9223372036854775808 decode,
  // while one step beyond fails and quotes the literal. 9999 nested arrays pass, while 10000
  // exceed the depth limit, and then even server stays empty because syntax is checked before
  // anything is stored. Members named with a dotless i or a lone long s match no field and are
  // skipped.
  const DecodeCase kCases[] = {
      {"{}", "", {}},
      {" null ", "", {}},
      {R"({"server":"smtp.example.com","port":587,"oauth":true,"ssl":true,
           "login":true,"user":"u","oauthuuid":"id-1","pass":"p",
           "from":"Ana <a@example.com>","to":"b@example.com","cc":"c@x",
           "bcc":"d@x","subject":"Hola","body":"l\u00EDnea\n","files":["a.txt",
           "b.pdf"],"AccessToken":"tok"})",
       "",
       {.Server = "smtp.example.com",
        .Port = 587,
        .Oauth = true,
        .Ssl = true,
        .Login = true,
        .User = "u",
        .OauthUUID = "id-1",
        .Pass = "p",
        .From = "Ana <a@example.com>",
        .To = "b@example.com",
        .Cc = "c@x",
        .Bcc = "d@x",
        .Subject = "Hola",
        .Body = "l\xc3\xadnea\n",
        .AccessToken = "tok",
        .Files = {"a.txt", "b.pdf"}}},
      // Names: exact first, then simple case folding; last duplicate wins.
      {R"({"SERVER":"a"})", "", {.Server = "a"}},
      {R"({"Server":"a"})", "", {.Server = "a"}},
      {R"({"server":"a","Server":"b"})", "", {.Server = "b"}},
      {R"({"Server":"b","server":"a"})", "", {.Server = "a"}},
      {R"({"\u0073erver":"a"})", "", {.Server = "a"}},
      {"{\"\xc5\xbf"
       "erver\":\"long s\"}",
       "",
       {.Server = "long s"}},
      {R"({"acce\u017f\u017fto\u212Aen":"kelvin"})", "", {.AccessToken = "kelvin"}},
      {R"({"accesstoken":"t"})", "", {.AccessToken = "t"}},
      {R"({"ACCESSTOKEN":"t","AccessToken":"u"})", "", {.AccessToken = "u"}},
      {R"({"f\u0131les":["a"],"\u017f":"x","serverx":"y"})", "", {}},
      {R"({"priority":{"a":[1,{"b":null}],"c":"]}"},"to":"x"})", "", {.To = "x"}},
      // Integers: int64 only, no fraction or exponent.
      {R"({"port":25})", "", {.Port = 25}},
      {R"({"port":-1})", "", {.Port = -1}},
      {R"({"port":-0})", "", {}},
      {R"({"port":9223372036854775807})", "", {.Port = INT64_MAX}},
      {R"({"port":-9223372036854775808})", "", {.Port = INT64_MIN}},
      {R"({"port":25,"port":null})", "", {.Port = 25}},
      {R"({"port":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into DatosMail "
       "field port of type int64",
       {}},
      {R"({"port":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into DatosMail "
       "field port of type int64",
       {}},
      {R"({"port":25.0})",
       "json: cannot unmarshal number 25.0 into DatosMail field port of type "
       "int64",
       {}},
      {R"({"port":2e1})",
       "json: cannot unmarshal number 2e1 into DatosMail field port of type "
       "int64",
       {}},
      {R"({"port":1E2})",
       "json: cannot unmarshal number 1E2 into DatosMail field port of type "
       "int64",
       {}},
      {R"({"port":"25"})",
       "json: cannot unmarshal string into DatosMail field port of type int64",
       {}},
      // Booleans.
      {R"({"oauth":"true"})",
       "json: cannot unmarshal string into DatosMail field oauth of type bool",
       {}},
      {R"({"login":1})",
       "json: cannot unmarshal number into DatosMail field login of type bool",
       {}},
      {R"({"oauth":true,"oauth":null,"ssl":false})", "", {.Oauth = true}},
      // Texts.
      {R"({"subject":{"a":1}})",
       "json: cannot unmarshal object into DatosMail field subject of type "
       "string",
       {}},
      {R"({"body":[]})",
       "json: cannot unmarshal array into DatosMail field body of type string",
       {}},
      {R"({"user":12})",
       "json: cannot unmarshal number into DatosMail field user of type string",
       {}},
      {R"({"AccessToken":false})",
       "json: cannot unmarshal bool into DatosMail field AccessToken of type "
       "string",
       {}},
      {R"({"subject":"x","subject":null})", "", {.Subject = "x"}},
      {R"({"subject":"\ud800"})", "", {.Subject = kFffd}},
      {R"({"subject":"\ud83d\ude00\udc00"})", "", {.Subject = "\xf0\x9f\x98\x80" + kFffd}},
      {"{\"body\":\"a\xff\xc3\"}", "", {.Body = "a" + kFffd + kFffd}},
      // The file list.
      {R"({"files":[]})", "", {}},
      {R"({"files":["a"],"files":null})", "", {}},
      {R"({"files":["a","b"],"files":["c"]})", "", {.Files = {"c"}}},
      {R"({"files":["a","b"],"files":[]})", "", {}},
      // A null element keeps what the slot held before.
      {R"({"files":["a","b"],"files":["x"],"files":[null,null,null]})",
       "",
       {.Files = {"x", "b", ""}}},
      {R"({"files":"a.txt"})",
       "json: cannot unmarshal string into DatosMail field files of type "
       "[]string",
       {}},
      {R"({"files":{}})",
       "json: cannot unmarshal object into DatosMail field files of type "
       "[]string",
       {}},
      {R"({"files":["a",1,["b"],"c"]})",
       "json: cannot unmarshal number into DatosMail field files of type "
       "string",
       {.Files = {"a", "", "", "c"}}},
      // Not an object.
      {"[]", "json: cannot unmarshal array into value of type DatosMail", {}},
      {R"("x")", "json: cannot unmarshal string into value of type DatosMail", {}},
      {"5", "json: cannot unmarshal number into value of type DatosMail", {}},
      {"true", "json: cannot unmarshal bool into value of type DatosMail", {}},
      // The first type error is the result; later members are still stored.
      {R"({"to":"t","port":"25","oauth":"yes","server":"s"})",
       "json: cannot unmarshal string into DatosMail field port of type int64",
       {.Server = "s", .To = "t"}},
      // Syntax errors set nothing.
      {R"({"server":"a"} x)", "invalid character 'x' after top-level value", {}},
      {R"({"server":"a","port":"25",})",
       "invalid character '}' looking for beginning of object key string",
       {}},
      {R"({"server":"a")", "unexpected end of JSON input", {}},
      {"{\"server\":\"a\",\"x\":" + Repeat("[", 10000) + Repeat("]", 10000) + "}",
       "invalid character '[' exceeded max depth",
       {}},
      {"{\"server\":\"a\",\"x\":" + Repeat("[", 9999) + Repeat("]", 9999) + "}",
       "",
       {.Server = "a"}},
  };
  // Cases run in table order, but each one stands alone.
  for (const DecodeCase& c : kCases) {
    // Only the first 80 characters label a failure, which keeps the 10000-bracket inputs readable.
    SCOPED_TRACE(c.json.substr(0, 80));
    DatosMail request;
    // Each case decodes into a fresh record, so want lists only what the JSON itself sets.
    Error err = request::DecodeDatosMail(c.json, request);
    EXPECT_EQ(err.text(), c.error);
    // Checks that failed() agrees with the text, so empty text on failure, or text on success,
    // both fail.
    EXPECT_EQ(err.failed(), !c.error.empty());
    // Compares Files as well. In the null-element case, ["a","b"] fills two slots, ["x"] shrinks
    // the list to one while keeping "b" behind it, and [null,null,null] grows it back to "x", "b"
    // and a new empty slot.
    EXPECT_EQ(Fields(request), Fields(c.want));
  }
}

TEST(CargarDatosMailTest, ArgumentToRecord) {
  struct Case {
    std::string base;
    std::string error;
    std::string out;  // standard output
    DatosMail want;
  };
  // Only Base64 failures print, and the printed line is the error text with a fixed prefix and a
  // newline. JSON errors after a good decode return silently. CR LF and LF inside the argument are
  // accepted, while a character outside the alphabet, such as the trailing '-', fails at its own
  // offset, 16.
  const Case kCases[] = {
      {codec::Base64Encode(R"({"server":"s","port":25,"files":["f"]})"),
       "",
       "",
       {.Server = "s", .Port = 25, .Files = {"f"}}},
      // As `base64` wraps it by default: CR LF or LF line breaks.
      {"eyJ0byI6\r\nInRAeCJ9\n", "", "", {.To = "t@x"}},
      {"YQ",
       "illegal base64 data at input byte 0",
       "Error al decodificar Base64: illegal base64 data at input byte 0\n",
       {}},
      {"eyJ0byI6InRAeCJ9-",
       "illegal base64 data at input byte 16",
       "Error al decodificar Base64: illegal base64 data at input byte 16\n",
       {}},
      // Decoding problems past Base64 print nothing.
      {"YQ==", "invalid character 'a' looking for beginning of value", "", {}},
      {"\r\n", "unexpected end of JSON input", "", {}},
      {codec::Base64Encode("[1]"),
       "json: cannot unmarshal array into value of type DatosMail",
       "",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    DatosMail request;
    // The capture brackets only the call under test, so out holds nothing but its output.
    testing::internal::CaptureStdout();
    Error err = CargarDatosMail(request, c.base);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(err.failed(), !c.error.empty());
    EXPECT_EQ(out, c.out);
    // On any failure the record must still equal the default one.
    EXPECT_EQ(Fields(request), Fields(c.want));
  }
}

// A record that passes in password mode, with Oauth false; the cases below break one field at a
// time.
DatosMail Password() {
  return {.Server = "smtp.example.com",
          .Port = 25,
          .User = "u",
          .Pass = "p",
          .From = "f@example.com",
          .To = "t@example.com"};
}

// A record that passes in token mode: Oauth true with an OauthUUID and no Pass.
DatosMail Token() {
  return {.Server = "smtp.example.com",
          .Port = 587,
          .Oauth = true,
          .User = "u",
          .OauthUUID = "id",
          .From = "f@example.com",
          .To = "t@example.com"};
}

// Takes the record by value, edits the copy and returns it, so a case can derive from a base
// record inline.
template <typename Edit>
DatosMail With(DatosMail d, Edit edit) {
  edit(d);
  return d;
}

TEST(ValidarCorreoTest, OrderOfChecks) {
  struct Case {
    const char* name;
    DatosMail request;
    std::string error;
    std::string user_after;
  };
  // Together the cases fix the order: server, then port, then the mode's own fields. Password mode
  // checks pass, user, from, to. Token mode checks oauthuuid, then replaces User with From and
  // checks it as user, then to. Only Oauth selects the mode, never OauthUUID alone. Port fails
  // only at zero, so -1 and 70000 pass, and a single space counts as a present field.
  const Case kCases[] = {
      {"empty record", {}, "el campo server no puede estar vacio", ""},
      {"only a blank server", {.Server = " "}, "el campo port no puede estar vacio", ""},
      {"port zero", With(Password(), [](DatosMail& d) { d.Port = 0; }),
       "el campo port no puede estar vacio", "u"},
      {"port -1", With(Password(), [](DatosMail& d) { d.Port = -1; }), "", "u"},
      {"port 70000", With(Password(), [](DatosMail& d) { d.Port = 70000; }), "", "u"},
      {"blank fields count",
       With(Password(), [](DatosMail& d) { d.Server = d.User = d.Pass = d.From = d.To = " "; }), "",
       " "},
      {"password mode", Password(), "", "u"},
      {"password: pass and user empty",
       With(Password(), [](DatosMail& d) { d.Pass = d.User = ""; }),
       "el campo pass no puede estar vacio", ""},
      {"password: oauthuuid does not select token mode",
       With(Password(),
            [](DatosMail& d) {
              // OauthUUID is set while Pass is empty, showing that password mode still demands
              // pass.
              d.OauthUUID = "id";
              d.Pass = "";
            }),
       "el campo pass no puede estar vacio", "u"},
      {"password: user empty", With(Password(), [](DatosMail& d) { d.User = ""; }),
       "el campo user no puede estar vacio", ""},
      {"password: from and to empty", With(Password(), [](DatosMail& d) { d.From = d.To = ""; }),
       "el campo from no puede estar vacio", "u"},
      {"password: to empty", With(Password(), [](DatosMail& d) { d.To = ""; }),
       "el campo to no puede estar vacio", "u"},
      {"token mode takes user from from", Token(), "", "f@example.com"},
      {"token: no user, no pass", With(Token(), [](DatosMail& d) { d.User = ""; }), "",
       "f@example.com"},
      {"token: oauthuuid empty, user untouched",
       With(Token(), [](DatosMail& d) { d.OauthUUID = ""; }),
       "el campo oauthuuid no puede estar vacio", "u"},
      {"token: from empty fails as user", With(Token(), [](DatosMail& d) { d.From = ""; }),
       "el campo user no puede estar vacio", ""},
      {"token: to empty after the copy", With(Token(), [](DatosMail& d) { d.To = ""; }),
       "el campo to no puede estar vacio", "f@example.com"},
      {"token: server still first",
       With(Token(), [](DatosMail& d) { d.Server = d.OauthUUID = ""; }),
       "el campo server no puede estar vacio", "u"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy, because ValidarCorreo may rewrite User and c.request stays as the reference.
    DatosMail d = c.request;
    Error err = ValidarCorreo(d);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(err.failed(), !c.error.empty());
    // In token mode User holds From once the oauthuuid check has passed; an earlier failure leaves
    // it as given.
    EXPECT_EQ(d.User, c.user_after);
    // Nothing but User changes.
    d.User = c.request.User;
    // With User restored, equality shows that no other field changed.
    EXPECT_EQ(Fields(d), Fields(c.request));
  }
}

}  // namespace
}  // namespace quillrelay
