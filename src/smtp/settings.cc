#include "smtp/settings.h"

#include <utility>

namespace quillrelay::smtp {

std::string_view TlsPolicyName(TlsPolicy policy) {
  switch (policy) {
    case TlsPolicy::kMandatory:
      return "TLSMandatory";
    case TlsPolicy::kOpportunistic:
      return "TLSOpportunistic";
    case TlsPolicy::kNoTls:
      return "NoTLS";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

Option WithPort(int64_t port) {
  return [port](Settings& s) {
    if (port < 1 || port > 65535) return Error::Fail("invalid port number");
    s.port = port;
    return Error();
  };
}

Option WithTlsPolicy(TlsPolicy policy) {
  return [policy](Settings& s) {
    s.tls_policy = policy;
    return Error();
  };
}

Option WithMechanism(Mechanism mechanism) {
  return [mechanism](Settings& s) {
    s.mechanism = mechanism;
    return Error();
  };
}

Option WithUsername(std::string username) {
  return [username = std::move(username)](Settings& s) {
    s.username = username;
    return Error();
  };
}

Option WithSecret(std::string secret) {
  return [secret = std::move(secret)](Settings& s) {
    s.secret = secret;
    return Error();
  };
}

Error NewSettings(const std::string& host, const std::vector<Option>& options,
                  const HostNameFunc& host_name, Settings* out) {
  constexpr std::string_view kUnixPrefix = "unix://";
  *out = Settings();
  out->host = host;
  out->tls_server_name = host;

  if (Error err = host_name(&out->hello_name); err.failed()) {
    return Wrap("failed to read local hostname", err);
  }
  // Later options overwrite earlier ones; the first refusal stops the loop.
  for (const Option& option : options) {
    if (Error err = option(*out); err.failed()) {
      return Wrap("failed to apply option", err);
    }
  }
  // Case-sensitive, and compare() works on hosts shorter than the prefix.
  if (out->host.compare(0, kUnixPrefix.size(), kUnixPrefix) == 0) {
    out->unix_socket = true;
    out->host.erase(0, kUnixPrefix.size());
  }
  if (out->host.empty()) return Error::Fail("hostname for client cannot be empty");
  return Error();
}

}  // namespace quillrelay::smtp
