#include "codec/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::codec {
namespace {

struct DecodeCase {
  std::string input;
  std::string bytes;  // expected output when `error` is empty
  std::string error;
};

TEST(Base64DecodeTest, Table) {
  const DecodeCase kCases[] = {
      {"", "", ""},
      {"\r\n\r\n", "", ""},  // only line breaks: no bytes, no error
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"AA==", std::string(1, '\0'), ""},
      {"SGVs\r\nbG8s\r\nIHdv\r\ncmxk\r\n", "Hello, world", ""},
      {"Y\nW\rJ\r\nj", "abc", ""},  // inside a group
      {"YQ=\r\n=\n", "a", ""},      // between the two "="
      {"\nYWI=\r\n", "ab", ""},
      // Leftover bits need not be zero.
      {"YR==", "a", ""},
      {"YWJ=", "ab", ""},
      // A character outside the alphabet, at its own offset.
      {"YW J", "", "illegal base64 data at input byte 2"},
      {"YWJj\tYQ==", "", "illegal base64 data at input byte 4"},
      {"YW-_", "", "illegal base64 data at input byte 2"},
      {"YWJjZA_-", "", "illegal base64 data at input byte 6"},
      {"YWJj\xc3\xa9", "", "illegal base64 data at input byte 4"},
      {std::string("YQ\0=", 4), "", "illegal base64 data at input byte 2"},
      // "=" as the first or second character of a group.
      {"=YQ=", "", "illegal base64 data at input byte 0"},
      {"Y=Q=", "", "illegal base64 data at input byte 1"},
      {"YWJj=", "", "illegal base64 data at input byte 4"},
      {"YWJj\r\nY===", "", "illegal base64 data at input byte 7"},
      // The text ends inside a group: where the group began, line breaks
      // inside it not counted.
      {"YQ", "", "illegal base64 data at input byte 0"},
      {"YWJjY", "", "illegal base64 data at input byte 4"},
      {"YWJjYWJ", "", "illegal base64 data at input byte 4"},
      {"YWJjY\nQ", "", "illegal base64 data at input byte 5"},
      {"YWJj\r\nYW\r\n", "", "illegal base64 data at input byte 8"},
      // Two characters and one "=" end the text: its length.
      {"YQ=", "", "illegal base64 data at input byte 3"},
      {"YQ=\r\n", "", "illegal base64 data at input byte 5"},
      // Two characters and one "=" followed by something else: the offset of
      // the character before it.
      {"YQ=A", "", "illegal base64 data at input byte 2"},
      {"YQ= =", "", "illegal base64 data at input byte 2"},
      {"YQ=\nA", "", "illegal base64 data at input byte 3"},
      {"YQ=\r\n-", "", "illegal base64 data at input byte 4"},
      // Anything but a line break after complete padding.
      {"YQ==YQ==", "", "illegal base64 data at input byte 4"},
      {"YQ==\r\nx", "", "illegal base64 data at input byte 6"},
      {"YWI=x", "", "illegal base64 data at input byte 4"},
      {"YWI==", "", "illegal base64 data at input byte 4"},
      {"YQ===", "", "illegal base64 data at input byte 4"},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string out = "stale";
    Error err = Base64Decode(c.input, &out);
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(out, c.bytes);
    } else {
      ASSERT_TRUE(err.failed());
      EXPECT_EQ(err.text(), c.error);
      EXPECT_EQ(out, "");
    }
  }
}

TEST(Base64EncodeTest, Table) {
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
      {"\x01user@example.com\x01", "AXVzZXJAZXhhbXBsZS5jb20B"},
  };
  for (const auto& [data, text] : kCases) {
    SCOPED_TRACE(testing::PrintToString(data));
    EXPECT_EQ(Base64Encode(data), text);
  }
}

TEST(Base64Test, EncodeThenDecodeGivesEveryByteBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len : {0, 1, 2, 3, 254, 255, 256}) {
    SCOPED_TRACE(len);
    std::string data = all.substr(0, len);
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(data), &back).ok());
    EXPECT_EQ(back, data);
  }
}

}  // namespace
}  // namespace quillrelay::codec
