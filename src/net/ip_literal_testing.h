// For tests: IP addresses in the binary form that ParseIpLiteral gives and
// that a certificate's iPAddress entry holds (4 or 16 bytes, network order).
#ifndef QUILLRELAY_NET_IP_LITERAL_TESTING_H_
#define QUILLRELAY_NET_IP_LITERAL_TESTING_H_

#include <initializer_list>
#include <string>

namespace quillrelay::net::ip_literal_testing {

// The bytes given, each 0..255; any count, so that entries of the wrong
// length can be written too.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline const std::string kLoopback4 = Bytes({127, 0, 0, 1});
inline const std::string kLoopback6 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
// 2001:db8::a:0:b (RFC 3849), its groups not all zero or all alike.
inline const std::string kDocumentation6 =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x0b});
// ::ffff:127.0.0.1, the IPv4 loopback mapped into IPv6.
inline const std::string kMapped4 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});

}  // namespace quillrelay::net::ip_literal_testing

#endif  // QUILLRELAY_NET_IP_LITERAL_TESTING_H_
