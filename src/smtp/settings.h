// SMTP client settings: their defaults, the options that change them, and
// the choice of delivery mode from the mail request.
#ifndef QUILLRELAY_SMTP_SETTINGS_H_
#define QUILLRELAY_SMTP_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillrelay::smtp {

enum class TlsPolicy { kMandatory, kOpportunistic, kNoTls };

// "TLSMandatory", "TLSOpportunistic", "NoTLS".
std::string_view TlsPolicyName(TlsPolicy policy);

enum class Mechanism { kNone, kLogin, kXOAuth2 };

struct Settings {
  std::string host;  // name or address; the socket path with unix_socket
  int64_t port = 25;
  TlsPolicy tls_policy = TlsPolicy::kMandatory;
  bool implicit_tls = false;
  Mechanism mechanism = Mechanism::kNone;
  std::string username;
  std::string secret;  // password or access token; never put in a text
  // Bounds the connect (with an implicit-TLS handshake) and is the length
  // of each later deadline.
  std::chrono::milliseconds timeout{15000};
  std::string tls_server_name;  // the host text as given, "unix://" kept
  std::string hello_name;       // argument of EHLO and HELO
  bool unix_socket = false;
};

// One setting change applied at creation; may refuse its value.
using Option = std::function<Error(Settings&)>;

// Accepts 1 to 65535, else fails with "invalid port number".
Option WithPort(int64_t port);
Option WithTlsPolicy(TlsPolicy policy);
Option WithMechanism(Mechanism mechanism);
Option WithUsername(std::string username);
Option WithSecret(std::string secret);

// Reads the local host name (os::HostName in production).
using HostNameFunc = std::function<Error(std::string*)>;

// Fills *out from the defaults, the host text and `options` in order.
// Failures: "failed to read local hostname: %w", "failed to apply option:
// %w" (the later options are not applied), "hostname for client cannot be
// empty". *out holds whatever was set up to the failure.
Error NewSettings(const std::string& host, const std::vector<Option>& options,
                  const HostNameFunc& host_name, Settings* out);

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_SETTINGS_H_
