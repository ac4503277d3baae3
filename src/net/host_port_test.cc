/*
 * Checks CheckDialTarget against a table of hosts and ports, comparing each error text exactly
 * and, for accepted targets, the name handed back without brackets.
 */
#include "net/host_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quillrelay::net {
namespace {

TEST(CheckDialTargetTest, Table) {
  struct Case {
    std::string host;
    int64_t port;
    const char* name;
    std::string error;  // "" when the target is accepted
  };
  // Ports 0 and 65535 are the accepted bounds, 65536 and -1 the refused ones; an empty host is
  // accepted as an empty name. The NUL cases are built with explicit lengths so each std::string
  // keeps the bytes after the NUL.
  const Case cases[] = {
      {"smtp.example.com", 587, "smtp.example.com", ""},
      {"127.0.0.1", 25, "127.0.0.1", ""},
      {"[::1]", 25, "::1", ""},
      {"[fe80::1%eth0]", 25, "fe80::1%eth0", ""},
      {"", 25, "", ""},
      {"localhost", 0, "localhost", ""},
      {"localhost", 65535, "localhost", ""},
      {"::1", 25, "", "address ::1:25: too many colons in address"},
      {"2001:db8::1", 587, "", "address 2001:db8::1:587: too many colons in address"},
      {"host:25", 25, "", "address host:25:25: too many colons in address"},
      {"[::1", 25, "", "address [::1:25: missing ']' in address"},
      {"[::1]x", 25, "", "address [::1]x:25: unexpected ']' in address"},
      {"[::1]:25", 25, "", "address [::1]:25:25: unexpected ']' in address"},
      {"a]b", 25, "", "address a]b:25: unexpected '[' or ']' in address"},
      {"[a[b]", 25, "", "address [a[b]:25: unexpected '[' or ']' in address"},
      {"127.0.0.1", 65536, "", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1", 99999, "", "address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1", -1, "", "address 127.0.0.1:-1: invalid port"},
      // The host is checked before the port, as it is read first.
      {"::1", 70000, "", "address ::1:70000: too many colons in address"},
      // From a request's "\u0000": the resolver would see only "evil".
      {std::string("evil\0.example.com", 17), 25, "",
       std::string("address evil\0.example.com:25: invalid host name", 47)},
      {std::string("[evil\0]", 7), 25, "",
       std::string("address [evil\0]:25: invalid host name", 37)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
    // A value no case expects, so an accepted target that left *name unset would show.
    std::string name = "untouched";
    Error err = CheckDialTarget(c.host, c.port, &name);
    EXPECT_EQ(err.text(), c.error);
    // On failure *name may already be written (a bracketed host is copied out before its inner
    // brackets are checked), so only accepted targets are compared.
    if (err.ok()) {
      EXPECT_EQ(name, c.name);
    }
  }
}

}  // namespace
}  // namespace quillrelay::net
