// The request loop of an HTTPS client that sends one GET at a time: the
// redirects it follows, how many requests it sends, the overall time it
// allows and the texts it fails with, apart from whatever sends the
// requests, so that each platform's client follows the same replies with
// the same texts and tests can script the replies.
#ifndef QUILLRELAY_HTTP_HTTPS_REDIRECTS_H_
#define QUILLRELAY_HTTP_HTTPS_REDIRECTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/url.h"

namespace quillrelay::http {

// The headers of one reply, as far as the loop looks at them.
struct ReplyHead {
  int status = 0;
  std::optional<std::string> location;  // the first Location field, as received
};

// Sends one GET for `target` with `left_ms` (> 0) of the exchange's time
// left and waits for its reply's headers. `address` is the target as errors
// name it: the first address as the caller gave it, later ones in
// normalised form (target.ToString()). Fails with the cause alone
// ("Connection refused", ...); the loop adds the address.
using SendRequest = std::function<Error(const Url& target, const std::string& address,
                                        int64_t left_ms, ReplyHead* head)>;

// Whether a reply with `status` sends the client on to its Location (when
// that is not empty): 301, 302, 303, 307 and 308.
bool IsRedirectStatus(int status);

// A monotonic clock in milliseconds.
using MonotonicMs = std::function<int64_t()>;
int64_t SteadyNowMs();

// GETs `url` through `send` and follows replies 301, 302, 303, 307 and 308
// with a non-empty Location, resolved against the address that answered,
// sending at most 10 requests within `overall_timeout_ms` in all. On
// success the last reply sent is the final one, and *final_address names
// it. Failures, each complete:
//   "parse \"<url>\": <cause>" for an address ParseUrl refuses;
//   "Get \"<address>\": <cause>" for a failed request, an unreadable
//     Location ("failed to parse Location header \"<value>\": <cause>"),
//     and the time used up before a request
//     ("time limit of <overall_timeout_ms> ms for the exchange reached");
//   "Get \"<its Location>\": stopped after 10 redirects" when the 10th
//     reply is a redirect again.
// The first address is named as given, later ones in normalised form.
Error FollowRedirects(const std::string& url, int64_t overall_timeout_ms, const SendRequest& send,
                      std::string* final_address, const MonotonicMs& now_ms = SteadyNowMs);

// "Get \"<address>\": <cause>", the address quoted as Quote() does.
Error FailedGet(const std::string& address, std::string_view cause);

}  // namespace quillrelay::http

#endif  // QUILLRELAY_HTTP_HTTPS_REDIRECTS_H_
