#include "codec/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::codec {
namespace {

TEST(PercentEncodeTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a&b=c", "a%26b%3Dc"},
      {"+/?#%", "%2B%2F%3F%23%25"},
      {"\"\\'", "%22%5C%27"},
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"\xC3\xB1", "%C3%B1"},         // n with tilde: both bytes
      {"\xE2\x82\xAC", "%E2%82%AC"},  // euro sign
      {"\xFF\xFE", "%FF%FE"},         // not UTF-8: still byte by byte
      {"!*()", "%21%2A%28%29"},       // sub-delims are not kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in), c.want);
  }
}

}  // namespace
}  // namespace quillrelay::codec
