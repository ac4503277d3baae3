#include "net/host_port.h"

#include <string_view>

namespace quillrelay::net {

Error CheckDialTarget(const std::string& host, int64_t port, std::string* name) {
  auto fail = [&](std::string_view why) {
    return Error::Fail("address " + host + ":" + std::to_string(port) + ": " + std::string(why));
  };
  if (!host.empty() && host[0] == '[') {
    const size_t end = host.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    // The bracket must close the host, right before the port's colon.
    if (end + 1 != host.size()) return fail("unexpected ']' in address");
    *name = host.substr(1, end - 1);
  } else {
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    *name = host;
  }
  if (name->find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  // The resolver takes a C string: a NUL would quietly cut the name short
  // and send the connection elsewhere.
  if (name->find('\0') != std::string::npos) return fail("invalid host name");
  if (port < 0 || port > 65535) return fail("invalid port");
  return Error();
}

}  // namespace quillrelay::net
