#include "codec/encoded_word.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::codec {
namespace {

struct WordCase {
  WordEncoding encoding;
  std::string charset;
  std::string in;
  std::string want;
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(EncodedWordTest, Table) {
  const std::string e = "\xC3\xA9";  // é
  const std::string q10 = "=?UTF-8?q?" + Repeat("=C3=A9", 10) + "?=";
  const std::string b22 = "w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=";
  const WordCase cases[] = {
      // Printable ASCII, blanks and tabs stay as they are.
      {WordEncoding::kQ, "UTF-8", "Informe mensual", "Informe mensual"},
      {WordEncoding::kQ, "UTF-8", "tab\there = ? _", "tab\there = ? _"},
      {WordEncoding::kQ, "UTF-8", "", ""},
      {WordEncoding::kQ, "UTF-8", "l" + e + "nea", "=?UTF-8?q?l=C3=A9nea?="},
      {WordEncoding::kQ, "UTF-8", e + " a_b=c?", "=?UTF-8?q?=C3=A9_a=5Fb=3Dc=3F?="},
      {WordEncoding::kQ, "UTF-8", "line\nbreak", "=?UTF-8?q?line=0Abreak?="},
      {WordEncoding::kQ, "UTF-8", "\x7F", "=?UTF-8?q?=7F?="},
      {WordEncoding::kQ, "utf-8", "Jos" + e, "=?utf-8?q?Jos=C3=A9?="},
      // 63 characters of encoded text fill a word of exactly 75.
      {WordEncoding::kQ, "UTF-8", std::string(57, 'a') + e,
       "=?UTF-8?q?" + std::string(57, 'a') + "=C3=A9?="},
      {WordEncoding::kQ, "UTF-8", std::string(62, 'a') + e,
       "=?UTF-8?q?" + std::string(62, 'a') + "?= =?UTF-8?q?=C3=A9?="},
      {WordEncoding::kQ, "UTF-8", Repeat(e, 30), q10 + " " + q10 + " " + q10},
      // A byte that is not UTF-8 counts as a character of its own.
      {WordEncoding::kQ, "UTF-8", std::string(60, 'a') + "\xFF" + "b",
       "=?UTF-8?q?" + std::string(60, 'a') + "=FF?= =?UTF-8?q?b?="},
      {WordEncoding::kB, "utf-8", "Jos" + e + ", Inc.", "=?utf-8?b?Sm9zw6ksIEluYy4=?="},
      {WordEncoding::kB, "utf-8", "plain", "plain"},
      // Longer than 63 Base64 characters: pieces of at most 45 bytes, never
      // inside a character.
      {WordEncoding::kB, "utf-8", Repeat(e, 50),
       "=?utf-8?b?" + b22 + "?= =?utf-8?b?" + b22 + "?= =?utf-8?b?w6nDqcOpw6nDqcOp?="},
      {WordEncoding::kB, "utf-8", "\xC3\xBC" + std::string(44, 'a'),
       "=?utf-8?b?w7xhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh?"
       "= "
       "=?utf-8?b?YQ==?="},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(EncodeHeaderText(c.encoding, c.charset, c.in), c.want);
  }
}

// Texts that need no encoding are encoded all the same, by the same rules.
TEST(EncodedWordTest, EncodeWordsForAnyText) {
  const WordCase cases[] = {
      {WordEncoding::kQ, "UTF-8", "",
       "=?UTF-8?q?"
       "?="},
      {WordEncoding::kQ, "UTF-8", "Informe mensual", "=?UTF-8?q?Informe_mensual?="},
      {WordEncoding::kQ, "UTF-8", "tab\there = ? _", "=?UTF-8?q?tab=09here_=3D_=3F_=5F?="},
      // 63 characters to a word, 75 with the label.
      {WordEncoding::kQ, "UTF-8", std::string(63, 'x'), "=?UTF-8?q?" + std::string(63, 'x') + "?="},
      {WordEncoding::kQ, "UTF-8", std::string(130, 'x'),
       "=?UTF-8?q?" + std::string(63, 'x') + "?= =?UTF-8?q?" + std::string(63, 'x') +
           "?= =?UTF-8?q?xxxx?="},
      {WordEncoding::kB, "utf-8", "plain", "=?utf-8?b?cGxhaW4=?="},
      {WordEncoding::kB, "utf-8", std::string(46, 'a'),
       "=?utf-8?b?" + Repeat("YWFh", 15) + "?= =?utf-8?b?YQ==?="},
      // Text that needs encoding anyway comes out as EncodeHeaderText's.
      {WordEncoding::kQ, "UTF-8", "l\xC3\xA9nea", "=?UTF-8?q?l=C3=A9nea?="},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(EncodeWords(c.encoding, c.charset, c.in), c.want);
  }
}

// No word longer than 75 characters, whatever the mix of characters.
TEST(EncodedWordTest, WordsStayWithinLimit) {
  const std::string pieces[] = {"a", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "=", "\n"};
  for (WordEncoding enc : {WordEncoding::kQ, WordEncoding::kB}) {
    for (int seed = 0; seed < 50; ++seed) {
      std::string text;
      for (int i = 0; i < 120; ++i) text += pieces[(i * 7 + seed * 13 + i / 5) % 7];
      std::string out = EncodeHeaderText(enc, "UTF-8", text);
      size_t start = 0;
      while (start <= out.size()) {
        size_t end = out.find(' ', start);
        if (end == std::string::npos) end = out.size();
        ASSERT_LE(end - start, 75u) << out;
        ASSERT_EQ(out.compare(start, 2, "=?"), 0) << out;
        start = end + 1;
      }
    }
  }
}

struct DecodeCase {
  std::string word;
  std::string want_out;
  bool want_encoded;
  std::string want_error;  // empty: success
};

TEST(DecodeEncodedWordTest, Table) {
  const DecodeCase cases[] = {
      {"=?UTF-8?Q?Jos=C3=A9?=", "Jos\xC3\xA9", true, ""},
      {"=?utf-8?q?Jos=c3=a9_P?=", "Jos\xC3\xA9 P", true, ""},
      {"=?UTF-8?B?Sm9zw6k=?=", "Jos\xC3\xA9", true, ""},
      {"=?ISO-8859-1?Q?Jos=E9?=", "Jos\xC3\xA9", true, ""},
      {"=?us-ascii?q?a=80b?=",
       "a\xEF\xBF\xBD"
       "b",
       true, ""},
      // The label folds case as the request's keys do, long s included.
      {"=?U\xC5\xBF-ASCII?Q?ok?=", "ok", true, ""},
      // Not an encoded word, or a malformed one: kept as written.
      {"plain", "plain", false, ""},
      {"=?UTF-8?Q?=C3?", "=?UTF-8?Q?=C3?", false, ""},
      {"=?UTF-8?Q?a=C?=", "=?UTF-8?Q?a=C?=", false, ""},
      {"=?UTF-8?B?Sm9zw6k?=", "=?UTF-8?B?Sm9zw6k?=", false, ""},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?=", false, ""},
      {"=??Q?abc?=", "=??Q?abc?=", false, ""},
      {"=?UTF-8?Q?a?b?=", "=?UTF-8?Q?a?b?=", false, ""},
      {"=?UTF-8?Q?\x01?=", "=?UTF-8?Q?\x01?=", false, ""},
      // A well-formed word in a charset not read.
      {"=?KOI8-R?Q?abc?=", "=?KOI8-R?Q?abc?=", false, "charset not supported: \"koi8-r\""},
      {"=?\xE2\x84\xAA"
       "OI8-R?Q?abc?=",
       "=?\xE2\x84\xAA"
       "OI8-R?Q?abc?=",
       false,
       "charset not supported: \"\xE2\x84\xAA"
       "oi8-r\""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.word));
    std::string out = "stale";
    bool encoded = !c.want_encoded;
    Error err = DecodeEncodedWord(c.word, &out, &encoded);
    EXPECT_EQ(err.text(), c.want_error);
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(encoded, c.want_encoded);
  }
}

}  // namespace
}  // namespace quillrelay::codec
