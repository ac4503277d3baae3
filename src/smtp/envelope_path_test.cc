/*
 * Table tests for envelope paths: addresses EnvelopePath accepts with the exact path it writes,
 * addresses it refuses with the exact error text, and which texts IsDotString takes. Each case
 * runs under SCOPED_TRACE so that a failure names its input.
 */
#include "smtp/envelope_path.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::smtp {
namespace {

// Addresses are split at the last "@", so in the injection cases everything before it, "@", ">"
// and blanks included, becomes one quoted local part while "victim.test" stays the domain.
TEST(EnvelopePathTest, WrittenPaths) {
  struct {
    std::string address;
    std::string want;
  } cases[] = {
      // Ordinary forms go out as they are.
      {"user@example.com", "user@example.com"},
      {"first.last+tag@example.com", "first.last+tag@example.com"},
      {"a!#$%&'*+-/=?^_`{|}~z@example.com", "a!#$%&'*+-/=?^_`{|}~z@example.com"},
      {"\xC3\xB1"
       "and\xC3\xBA@ejemplo.es",
       "\xC3\xB1"
       "and\xC3\xBA@ejemplo.es"},
      {"user@dominio.espa\xC3\xB1"
       "a",
       "user@dominio.espa\xC3\xB1"
       "a"},
      // A local part that is no Dot-string goes in quotes, where nothing
      // can end the path or start a parameter.
      {"a@evil.test> ORCPT=rfc822;b@victim.test", "\"a@evil.test> ORCPT=rfc822;b\"@victim.test"},
      {"x@evil.test> RET=FULL ENVID=z@victim.test",
       "\"x@evil.test> RET=FULL ENVID=z\"@victim.test"},
      {"ana maria@x.test", "\"ana maria\"@x.test"},
      {"a\"b\\c@x.test", "\"a\\\"b\\\\c\"@x.test"},
      {"a..b@x.test", "\"a..b\"@x.test"},
      {".a@x.test", "\".a\"@x.test"},
      {"a.@x.test", "\"a.\"@x.test"},
      {"(c)<d>[e]:;,@x.test", "\"(c)<d>[e]:;,\"@x.test"},
      {"jos\xC3\xA9 p@x.test", "\"jos\xC3\xA9 p\"@x.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A sentinel: here it must be replaced, while in the refused cases it must survive the
    // failure.
    std::string path = "untouched";
    Error err = EnvelopePath(c.address, &path);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(path, c.want);
  }
}

TEST(EnvelopePathTest, Refused) {
  struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"a\tb@x.test", "smtp: control character in local part in envelope address \"a\\tb@x.test\""},
      {"a\r\nRSET@x.test",
       "smtp: control character in local part in envelope address "
       "\"a\\r\\nRSET@x.test\""},
      {std::string("a\0b@x.test", 10),
       "smtp: control character in local part in envelope address \"a\\x00b@x.test\""},
      {"a\x7F@x.test",
       "smtp: control character in local part in envelope address \"a\\x7f@x.test\""},
      {"a\xFF@x.test", "smtp: invalid UTF-8 in envelope address \"a\\xff@x.test\""},
      {"user@x.test>", "smtp: malformed domain in envelope address \"user@x.test>\""},
      {"user@x test", "smtp: malformed domain in envelope address \"user@x test\""},
      {"user@x..test", "smtp: malformed domain in envelope address \"user@x..test\""},
      {"user@x\r\n.test", "smtp: malformed domain in envelope address \"user@x\\r\\n.test\""},
      {"user", "smtp: no local part or domain in envelope address \"user\""},
      {"@x.test", "smtp: no local part or domain in envelope address \"@x.test\""},
      {"user@", "smtp: no local part or domain in envelope address \"user@\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string path = "untouched";
    Error err = EnvelopePath(c.address, &path);
    // The address in the message goes through Quote, so a tab shows as \t and a NUL as \x00.
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(path, "untouched");
  }
}

// Bytes of 0x80 and up count as atext, so "\xC3\xB1" passes; DEL lies above '~' and fails.
TEST(EnvelopePathTest, DotString) {
  struct {
    std::string local;
    bool want;
  } cases[] = {
      {"a", true},    {"a.b.c", true}, {"\xC3\xB1", true}, {"a b", false},
      {".a", false},  {"a.", false},   {"a..b", false},    {"a\"b", false},
      {"a@b", false}, {"a>b", false},  {"a\tb", false},    {"a\x7F", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(IsDotString(c.local), c.want);
  }
}

}  // namespace
}  // namespace quillrelay::smtp
