#include "net/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::net {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string address;
    const char* host;
    const char* port;
    std::string error;  // "" when the split succeeds
  };
  const Case cases[] = {
      {"smtp.example.com:587", "smtp.example.com", "587", ""},
      {"127.0.0.1:25", "127.0.0.1", "25", ""},
      {"[::1]:25", "::1", "25", ""},
      {"[fe80::1%eth0]:25", "fe80::1%eth0", "25", ""},
      {":25", "", "25", ""},
      {"host:", "host", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:25", "", "", "address ::1:25: too many colons in address"},
      {"[::1:25", "", "", "address [::1:25: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:25", "", "", "address [::1]x:25: unexpected ']' in address"},
      {"a]b:25", "", "", "address a]b:25: unexpected '[' or ']' in address"},
      // From a request's "\u0000": the resolver would see only "evil".
      {std::string("evil\0.example.com:25", 20), "", "",
       std::string("address evil\0.example.com:25: invalid host name", 47)},
      {std::string("evil\0.example.com:25\0", 21), "", "",
       std::string("address evil\0.example.com:25\0: invalid host name", 48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host, port;
    Error err = SplitHostPort(c.address, &host, &port);
    EXPECT_EQ(err.text(), c.error);
    if (err.ok()) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(ParsePortTest, Table) {
  struct Case {
    const char* text;
    int port;  // -1: refused
  };
  const Case cases[] = {
      {"25", 25},   {"0", 0},     {"65535", 65535}, {"00587", 587}, {"65536", -1},
      {"99999", -1}, {"", -1},    {"+25", -1},      {" 25", -1},    {"25 ", -1},
      {"smtp", -1}, {"000025", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int port = -1;
    bool ok = ParsePort(c.text, &port);
    EXPECT_EQ(ok, c.port >= 0);
    if (ok) {
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace quillrelay::net
