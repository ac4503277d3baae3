#include "http/https_redirects.h"

#include <chrono>

namespace quillrelay::http {
namespace {

constexpr int kMaxRequests = 10;

}  // namespace

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error FailedGet(const std::string& address, std::string_view cause) {
  std::string text = "Get ";
  // The address may be a server's Location header, as long as its client
  // takes a header to be.
  text += Quote(address, kMaxShownPeerText);
  text += ": ";
  text += cause;
  return Error::Fail(std::move(text));
}

Error FollowRedirects(const std::string& url, int64_t overall_timeout_ms, const SendRequest& send,
                      std::string* final_address, const MonotonicMs& now_ms) {
  Url target;
  if (Error err = ParseUrl(url, &target); err.failed()) {
    return Error::Fail("parse " + Quote(url) + ": " + err.text());
  }
  const int64_t deadline = now_ms() + overall_timeout_ms;
  std::string address = url;
  for (int request = 1;; ++request) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      return FailedGet(address, "time limit of " + std::to_string(overall_timeout_ms) +
                                    " ms for the exchange reached");
    }
    ReplyHead head;
    if (Error err = send(target, address, left, &head); err.failed())
      return FailedGet(address, err.text());
    // An empty Location is no Location: the reply is final, whatever its
    // status, and so is any reply that is not a redirect.
    if (!IsRedirectStatus(head.status) || !head.location || head.location->empty()) {
      *final_address = address;
      return Error();
    }
    Url next;
    if (Error err = ResolveReference(target, *head.location, &next); err.failed()) {
      return FailedGet(address, "failed to parse Location header " +
                                    Quote(*head.location, kMaxShownPeerText) + ": " + err.text());
    }
    if (request == kMaxRequests) {
      return FailedGet(*head.location,
                       "stopped after " + std::to_string(kMaxRequests) + " redirects");
    }
    target = std::move(next);
    address = target.ToString();
  }
}

}  // namespace quillrelay::http
