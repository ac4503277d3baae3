// The proxy decision of the HTTPS client: which variables name the proxy,
// and which hosts NO_PROXY exempts from it (defined in https_proxy.cc).
#ifndef QUILLRELAY_HTTP_HTTPS_PROXY_H_
#define QUILLRELAY_HTTP_HTTPS_PROXY_H_

#include <string>
#include <string_view>

namespace quillrelay::http {

// The proxy variables as read: https_proxy is HTTPS_PROXY, or https_proxy
// when HTTPS_PROXY is unset or empty; no_proxy likewise from NO_PROXY, then
// no_proxy. (Windows environment names ignore case: there each pair is one
// variable.)
struct ProxyEnvironment {
  std::string https_proxy;
  std::string no_proxy;
};

// `lookup` answers one variable's value ("" when unset). Pure, for tests.
template <typename Lookup>
ProxyEnvironment SelectProxyEnvironment(Lookup lookup) {
  ProxyEnvironment env;
  env.https_proxy = lookup("HTTPS_PROXY");
  if (env.https_proxy.empty()) env.https_proxy = lookup("https_proxy");
  env.no_proxy = lookup("NO_PROXY");
  if (env.no_proxy.empty()) env.no_proxy = lookup("no_proxy");
  return env;
}

// SelectProxyEnvironment over the process environment.
ProxyEnvironment ReadProxyEnvironment();

// Whether the NO_PROXY list `no_proxy` exempts `host` (a name or an IP
// literal, IPv6 with or without brackets) reached on `port`. The list is
// split at commas; blanks around entries are dropped, entries and host are
// compared without regard to ASCII case. An entry is
//   "*"                   every host;
//   "10.0.0.0/8", "fd00::/8"      IP hosts inside that network;
//   "1.2.3.4", "::1", "[::1]"     that IP host;
//   "example.com"         that host and every name ending in ".example.com";
//   ".example.com", "*.example.com"   only names ending in ".example.com";
// and the last three may carry ":port" ("[::1]:443"), which then also has to
// match `port`. Empty entries are skipped.
bool NoProxyExempts(std::string_view no_proxy, std::string_view host, int port);

// The proxy to use for an https request to host:port: env.https_proxy
// unless NO_PROXY exempts the host; "" for a direct connection.
std::string ProxyFor(const ProxyEnvironment& env, std::string_view host, int port);

}  // namespace quillrelay::http

#endif  // QUILLRELAY_HTTP_HTTPS_PROXY_H_
