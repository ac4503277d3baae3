#include "net/host_port.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ascii.h"

namespace quillrelay::net {

Error SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return Error::Fail("address " + address + ": " + std::string(why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 != colon) {
      return fail(end + 1 == address.size() ? "missing port in address"
                                            : "unexpected ']' in address");
    }
    *host = address.substr(1, end - 1);
  } else {
    *host = address.substr(0, colon);
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (host->find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  // The resolver takes a C string: a NUL would quietly cut the name short
  // and send the connection elsewhere.
  if (host->find('\0') != std::string::npos) return fail("invalid host name");
  *port = address.substr(colon + 1);
  return Error();
}

bool ParsePort(const std::string& text, int* port) {
  // Decimal only: the SMTP client formats the port itself, so a sign, a
  // blank or a service name here is a mistake, not a convenience.
  const std::optional<uint64_t> value = ParseDecimal(text, 65535, 5);
  if (!value) return false;
  *port = static_cast<int>(*value);
  return true;
}

}  // namespace quillrelay::net
