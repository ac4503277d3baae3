// The proxy decision over fuzzed variable values and host names: the
// NO_PROXY matcher, the choice of proxy, and the address parser that reads
// proxy and service addresses. Never a crash; "*" exempts every host
// wherever it stands in the list; a list exempts exactly when one of its
// comma-separated parts does; ASCII case never matters; a parsed address
// parses again to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/https_proxy.h"
#include "http/url.h"

namespace {

using quillrelay::http::NoProxyExempts;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string first = in.ConsumeRandomLengthString(128);
  const std::string second = in.ConsumeRandomLengthString(128);
  const std::string host = in.ConsumeRandomLengthString(96);
  const int port = in.ConsumeIntegralInRange(0, 65535);
  const std::string proxy = in.ConsumeRemainingBytesAsString();

  const std::string list = first + "," + second;
  const bool exempt_first = NoProxyExempts(first, host, port);
  const bool exempt = NoProxyExempts(list, host, port);
  Check(exempt == (exempt_first || NoProxyExempts(second, host, port)));
  Check(NoProxyExempts(Upper(list), Upper(host), port) == exempt);

  for (std::string_view star : {"*", " *\t", "\t*"}) {
    Check(NoProxyExempts(star, host, port));
    Check(NoProxyExempts(list + "," + std::string(star), host, port));
    Check(NoProxyExempts(std::string(star) + "," + first, host, port));
  }
  if (first.find(',') == std::string::npos && first.find_first_not_of(" \t") == std::string::npos) {
    // Nothing but blanks: no entry at all.
    Check(!exempt_first);
  }

  quillrelay::http::ProxyEnvironment env{proxy, list};
  const std::string chosen = quillrelay::http::ProxyFor(env, host, port);
  Check(chosen == (proxy.empty() || exempt ? std::string() : proxy));
  env.no_proxy = "*";
  Check(quillrelay::http::ProxyFor(env, host, port).empty());

  const auto selected =
      quillrelay::http::SelectProxyEnvironment([&](std::string_view name) -> std::string {
        if (name == "HTTPS_PROXY") return first;
        if (name == "https_proxy") return proxy;
        if (name == "NO_PROXY") return second;
        return host;
      });
  Check(selected.https_proxy == (first.empty() ? proxy : first));
  Check(selected.no_proxy == (second.empty() ? host : second));

  quillrelay::http::Url url;
  if (quillrelay::http::ParseUrl(proxy, &url).ok()) {
    Check(url.scheme == "http" || url.scheme == "https");
    Check(!url.host.empty() && url.port >= -1 && url.port <= 65535);
    Check(!url.path.empty() && url.path[0] == '/');
    const std::string text = url.ToString();
    quillrelay::http::Url again;
    quillrelay::Error err = quillrelay::http::ParseUrl(text, &again);
    Check(err.ok());
    Check(again.ToString() == text);
    Check(again.host == url.host && again.port == url.port && again.path == url.path &&
          again.query == url.query && again.zone == url.zone);
  }
  return 0;
}
