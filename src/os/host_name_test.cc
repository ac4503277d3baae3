#include "os/host_name.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::os {
namespace {

TEST(UsableHostNameTest, Table) {
  struct Case {
    std::string name;
    std::string usable;  // empty: refused
  };
  const std::string label63(63, 'a');
  const Case cases[] = {
      {"relayhost", "relayhost"},
      {"DESKTOP-4F2K9QX", "DESKTOP-4F2K9QX"},
      {"web01", "web01"},
      {"3com", "3com"},  // RFC 1123 2.1: a label may start with a digit
      {"a", "a"},
      {"mx.example.com", "mx.example.com"},
      {"a-b.c-d", "a-b.c-d"},
      {label63, label63},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'),
       label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b')},  // 253
      // Refused: what does not make a host name.
      {"", ""},
      {std::string(64, 'a'), ""},
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), ""},  // 254
      {"-lead", ""},
      {"trail-", ""},
      {"a.-b", ""},
      {"a-.b", ""},
      {".lead", ""},
      {"trail.", ""},
      {"a..b", ""},
      {"my_pc", ""},
      {"my pc", ""},
      {"host\r\nRCPT TO:<x@evil.test>", ""},
      {"host>", ""},
      {"host@evil", ""},
      {"[127.0.0.1]", ""},
      {"caf\xc3\xa9", ""},
      {"xn--caf-dma", "xn--caf-dma"},
      {std::string("ho\0st", 5), ""},
      {"host\x1b[2J", ""},
      {"host\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.name));
    EXPECT_EQ(UsableHostName(c.name), c.usable);
  }
}

// Whatever this machine is called, what reaches EHLO and the Message-ID is
// a host name or nothing.
TEST(UsableHostNameTest, SystemNameComesOutChecked) {
  std::string name = "untouched";
  ASSERT_TRUE(HostName(&name).ok());
  EXPECT_NE(name, "untouched");
  if (!name.empty()) {
    EXPECT_EQ(UsableHostName(name), name);
  }
}

}  // namespace
}  // namespace quillrelay::os
