// The certificate name reader over fuzzed DER, and the matcher over what it
// reads. The input is the certificate. Never a crash; a refused input
// leaves no name; every alt name read is a run of the input's own bytes;
// a DNS entry matches the host name it spells exactly when it is printable
// ASCII without wildcard, and never once it holds any other byte; an IP
// entry matches the address it holds, written out, exactly when it has 4
// or 16 bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/ip_literal.h"
#include "tls/cert_der.h"
#include "tls/cert_name.h"

namespace {

using quillrelay::tls::CertificateMatchesName;
using quillrelay::tls::CertificateNames;

bool Printable(std::string_view s) {
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) return false;
  }
  return true;
}

// 4 bytes as a dotted quad, 16 as eight hex groups: canonical literals.
std::string AddressText(std::string_view bytes) {
  std::string out;
  char part[8];
  const auto b = [&](size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  };
  if (bytes.size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      std::snprintf(part, sizeof(part), i ? ".%u" : "%u", b(i));
      out += part;
    }
  } else {
    for (size_t i = 0; i < 16; i += 2) {
      std::snprintf(part, sizeof(part), i ? ":%x" : "%x", b(i) << 8 | b(i + 1));
      out += part;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  CertificateNames names;
  if (!quillrelay::tls::CertificateNamesFromDer(der, &names)) {
    Check(names.dns_names.empty() && names.ip_addresses.empty() && names.common_names.empty());
    return 0;
  }
  for (const auto* list : {&names.dns_names, &names.ip_addresses}) {
    for (const std::string& n : *list) Check(der.find(n) != std::string_view::npos);
  }
  if (!names.dns_names.empty()) Check(names.common_names.empty());

  for (const std::string& dns : names.dns_names) {
    CertificateNames one;
    one.dns_names = {dns};
    std::string address;
    const bool spells_address = quillrelay::net::ParseHostIpLiteral(dns, &address);
    if (!Printable(dns)) {
      Check(!CertificateMatchesName(one, dns));
    } else if (!dns.empty() && dns != "." && dns.find('*') == std::string::npos &&
               !spells_address) {
      Check(CertificateMatchesName(one, dns));
    }
  }
  for (const std::string& ip : names.ip_addresses) {
    CertificateNames one;
    one.ip_addresses = {ip};
    if (ip.size() == 4 || ip.size() == 16) {
      const std::string text = AddressText(ip);
      std::string parsed;
      Check(quillrelay::net::ParseIpLiteral(text, &parsed) && parsed == ip);
      Check(CertificateMatchesName(one, text));
      Check(CertificateMatchesName(names, text));
    }
  }
  return 0;
}
