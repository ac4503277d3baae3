// HttpsGet over WinHTTP. As on Linux, the proxy is decided by us
// (https_proxy.cc) and handed over per request, redirects are followed by
// our own loop (https_redirects.h) with WinHTTP's turned off, and bodies
// arrive as sent, to be read by ReplyBody (https_body.h). The server's
// certificate and name are left to WinHTTP, which checks them against the
// system's store and refuses on any fault unless told to ignore it, which
// this client never does.
//
// WinHTTP's own time-outs bound each socket operation, and not every one:
// Wine's leaves the proxy's tunnel and the TLS handshake unbounded. So the
// blocking calls run on a helper thread, and the caller waits for it no
// longer than the stage it is in allows (connection, handshake, exchange),
// as the status notifications tell; past that it gives up and leaves the
// helper to finish and free the request on its own, as the name lookup in
// net_windows.cc does.
#include "http/https_winhttp.h"

#include "os/win32_windows.h"
// After windows.h, whose types it uses.
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "http/https.h"
#include "http/https_body.h"
#include "http/https_redirects.h"
#include "http/url.h"
#include "os/system_error.h"
#include "os/thread.h"
#include "os/utf16_windows.h"

namespace quillrelay::http {
namespace {

constexpr int kDefaultProxyPort = 1080;  // libcurl's, so both builds read a proxy alike
constexpr DWORD kReadChunk = 64 * 1024;

struct InternetDeleter {
  void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

DWORD ClampMs(int64_t ms) {
  if (ms < 1) return 1;
  if (ms > 0x7FFFFFFF) return 0x7FFFFFFF;
  return static_cast<DWORD>(ms);
}

std::string LastErrorText(DWORD code) { return os::SystemErrorText(static_cast<int>(code)); }

// One request and its reply: made by the caller's thread, worked by helper
// threads (Run), each of which keeps it alive until it is done.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // `exchange_end_ms` is when the whole exchange's time is up (SteadyNowMs).
  Exchange(const HttpsSettings& settings, Url target, int64_t exchange_end_ms)
      : settings_(settings), target_(std::move(target)), exchange_end_(exchange_end_ms) {}

  // Sends the request and reads its reply's headers into *head.
  Error Send(ReplyHead* head) {
    request_started_ = SteadyNowMs();
    stage_ = RequestStage::kConnecting;
    stage_started_ = request_started_;
    bool gave_up = false;
    Error err = Run([](Exchange* self) { return self->SendOnHelper(); }, &gave_up);
    if (err.ok()) *head = head_;
    return err;
  }

  // Reads the final reply's body, all of it or up to its first fault.
  void ReadBody(HttpsReply* reply) {
    bool gave_up = false;
    Error err = Run([](Exchange* self) { return self->ReadBodyOnHelper(); }, &gave_up);
    reply->body_error = err;
    // Given up waiting, the helper still owns the body.
    if (gave_up) {
      reply->body.clear();
    } else {
      reply->body = std::move(body_->text());
    }
  }

  // WinHTTP's status notifications, on the helper thread.
  static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD info_len) {
    auto* self = reinterpret_cast<Exchange*>(context);
    if (self == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mu_);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        // To the service, or to the proxy: what follows until the request
        // goes out is the tunnel and the handshake.
        if (self->stage_ == RequestStage::kConnecting) self->EnterStage(RequestStage::kHandshake);
        break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        self->EnterStage(RequestStage::kExchange);
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr && info_len >= sizeof(DWORD)) {
          self->secure_failure_ = *static_cast<const DWORD*>(info);
        }
        break;
      default:
        break;
    }
    self->cv_.notify_all();
  }

 private:
  void EnterStage(RequestStage stage) {
    stage_ = stage;
    stage_started_ = SteadyNowMs();
  }

  // Runs `work` on a helper thread and waits for it within the limits of
  // the stage the request is in; *gave_up tells whether it stopped waiting.
  Error Run(Error (*work)(Exchange*), bool* gave_up) {
    std::unique_lock<std::mutex> lock(mu_);
    done_ = false;
    std::shared_ptr<Exchange> self = shared_from_this();
    std::thread helper;
    if (Error err = os::StartThread(
            [self, work] {
              Error result = work(self.get());
              std::lock_guard<std::mutex> helper_lock(self->mu_);
              self->result_ = std::move(result);
              self->done_ = true;
              self->cv_.notify_all();
            },
            &helper);
        err.failed()) {
      return err;
    }
    for (;;) {
      if (done_) {
        // A helper that finished is waited for to its very end, so that no
        // thread of ours is still running when the process exits (Wine has
        // been seen to kill such a process outright, exit status lost).
        lock.unlock();
        helper.join();
        return result_;
      }
      const StageWait wait =
          StageWaitEnd(stage_, stage_started_, exchange_end_, settings_.connect_timeout_ms,
                       settings_.tls_handshake_timeout_ms);
      const int64_t now = SteadyNowMs();
      if (now >= wait.end_ms) {
        // Still blocked inside WinHTTP: it keeps the exchange alive for
        // itself and is left behind.
        os::LeaveThreadBehind(helper);
        *gave_up = true;
        return Error::Fail(
            TimeoutCause(stage_, wait.stage_limit, now - request_started_, received_));
      }
      // Woken early by every notification, which may start a new stage.
      cv_.wait_for(lock, std::chrono::milliseconds(wait.end_ms - now));
    }
  }

  // A session for this request, with the proxy decided for it. The proxy
  // is given here, where every WinHTTP honours it: Wine's ignores
  // WINHTTP_OPTION_PROXY on sessions and requests alike. No proxy of
  // WinHTTP's own choosing (automatic or system settings) is ever used.
  Error Open(const std::string& proxy_server) {
    const std::wstring proxy = os::Utf8ToWide(proxy_server);
    session_.reset(::WinHttpOpen(
        os::Utf8ToWide(settings_.user_agent).c_str(),
        proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
        proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
      return Error::Fail("cannot create the HTTPS client: " + LastErrorText(::GetLastError()));
    }
    // TLS 1.2 and 1.3; a system that does not know 1.3 refuses the flag,
    // and then gets 1.2 alone.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                              sizeof protocols)) {
        return Error::Fail("setting the TLS versions: " + LastErrorText(::GetLastError()));
      }
    }
    // WinHTTP tries a host's addresses one after another, each with the
    // whole connect time-out (WINHTTP_OPTION_CONNECT_TIMEOUT), so a silent
    // first IPv6 address would use up the connect stage. Fast fallback
    // gives the first IPv6 address 300 ms, then tries the first IPv4 one
    // (RFC 6555). Systems before Windows 10 2004, and Wine, refuse the
    // option and keep trying in turn.
    DWORD fast_fallback = TRUE;
    (void)::WinHttpSetOption(session_.get(), WINHTTP_OPTION_IPV6_FAST_FALLBACK, &fast_fallback,
                             sizeof fast_fallback);
    // Set before any handle below is made, which inherits it.
    if (::WinHttpSetStatusCallback(session_.get(), OnStatus,
                                   WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                       WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                       WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return Error::Fail("cannot create the HTTPS client: " + LastErrorText(::GetLastError()));
    }
    return Error();
  }

  Error SendOnHelper() {
    // Redirects may lead anywhere our loop accepts; only https is ours.
    if (target_.scheme != "https") {
      return Error::Fail("Protocol " + Quote(target_.scheme) + " not supported");
    }
    std::string proxy_server;
    if (std::string proxy = ProxyFor(settings_.proxy, target_.host, target_.PortOrDefault());
        !proxy.empty()) {
      if (Error err = WinHttpProxyServer(proxy, &proxy_server); err.failed()) return err;
    }
    if (Error err = Open(proxy_server); err.failed()) return err;
    connection_.reset(::WinHttpConnect(session_.get(), os::Utf8ToWide(target_.host).c_str(),
                                       static_cast<INTERNET_PORT>(target_.PortOrDefault()), 0));
    if (!connection_) return Error::Fail(LastErrorText(::GetLastError()));
    // The target is sent as our URL code made it, escaping and all.
    request_.reset(::WinHttpOpenRequest(
        connection_.get(), L"GET", os::Utf8ToWide(target_.RequestTarget()).c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request_) return Error::Fail(LastErrorText(::GetLastError()));
    if (Error err = Configure(); err.failed()) return err;

    // WinHTTP's own limits too, so that a helper given up on does not
    // linger where WinHTTP can stop it.
    const int64_t left = exchange_end_ - SteadyNowMs();
    const bool connect_limit = settings_.connect_timeout_ms <= left;
    const bool handshake_limit = settings_.tls_handshake_timeout_ms <= left;
    const int connect_ms =
        static_cast<int>(ClampMs(std::min<int64_t>(settings_.connect_timeout_ms, left)));
    const int handshake_ms =
        static_cast<int>(ClampMs(std::min<int64_t>(settings_.tls_handshake_timeout_ms, left)));
    if (!::WinHttpSetTimeouts(request_.get(), connect_ms, connect_ms, handshake_ms, handshake_ms)) {
      return Error::Fail(LastErrorText(::GetLastError()));
    }
    static const wchar_t kAcceptGzip[] = L"Accept-Encoding: gzip";
    if (!::WinHttpSendRequest(request_.get(), kAcceptGzip, static_cast<DWORD>(-1L),
                              WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(this))) {
      const DWORD code = ::GetLastError();
      std::lock_guard<std::mutex> lock(mu_);
      const bool stage_limit = stage_ == RequestStage::kConnecting  ? connect_limit
                               : stage_ == RequestStage::kHandshake ? handshake_limit
                                                                    : false;
      return Error::Fail(FailureCause(code, stage_limit));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stage_ != RequestStage::kExchange) EnterStage(RequestStage::kExchange);
    }
    // From here on the exchange's time alone bounds each wait.
    if (Error err = SetWaitLimit(exchange_end_ - SteadyNowMs()); err.failed()) return err;
    if (!::WinHttpReceiveResponse(request_.get(), nullptr)) {
      const DWORD code = ::GetLastError();
      std::lock_guard<std::mutex> lock(mu_);
      return Error::Fail(FailureCause(code, false));
    }

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(
            request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Error::Fail(LastErrorText(::GetLastError()));
    }
    head_.status = static_cast<int>(status);
    head_.location = Header(WINHTTP_QUERY_LOCATION, 0);
    // Repeated fields form one list (RFC 9110 5.3).
    for (DWORD index = 0;; ++index) {
      std::optional<std::string> value = Header(WINHTTP_QUERY_CONTENT_ENCODING, index);
      if (!value) break;
      if (!content_encoding_.empty()) content_encoding_ += ", ";
      content_encoding_ += *value;
    }
    if (std::optional<std::string> length = Header(WINHTTP_QUERY_CONTENT_LENGTH, 0)) {
      // Up to 19 digits: any of them fits in 64 bits.
      if (std::optional<uint64_t> n = ParseDecimal(*length, UINT64_MAX, 19)) content_length_ = *n;
    }
    return Error();
  }

  Error ReadBodyOnHelper() {
    body_ = std::make_unique<ReplyBody>(content_encoding_, settings_.max_body_bytes);
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      if (Error err = SetWaitLimit(exchange_end_ - SteadyNowMs()); err.failed()) return err;
      DWORD got = 0;
      if (!::WinHttpReadData(request_.get(), buffer.data(), kReadChunk, &got)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_WINHTTP_TIMEOUT) {
          std::lock_guard<std::mutex> lock(mu_);
          return Error::Fail(FailureCause(code, false));
        }
        // A connection that breaks off before the promised length is told
        // as the Linux build tells it.
        std::string cause = ShortBodyCause(content_length_, Received());
        return Error::Fail(cause.empty() ? LastErrorText(code) : cause);
      }
      if (got == 0) {
        // WinHTTP may end a body that breaks off as if it were whole.
        std::string cause = ShortBodyCause(content_length_, Received());
        return cause.empty() ? body_->Finish() : Error::Fail(cause);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_ += got;
      }
      if (Error err = body_->Append(std::string_view(buffer.data(), got)); err.failed()) return err;
    }
  }

  uint64_t Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  Error Configure() {
    HINTERNET r = request_.get();
    auto fail = [](const char* what) {
      return Error::Fail(std::string(what) + ": " + LastErrorText(::GetLastError()));
    };
    // Our loop follows redirects, and no cookie is kept or sent.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!::WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
      return fail("turning off redirects");
    }
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
      return fail("turning off cookies and redirects");
    }
    // HTTP/2 where this Windows has it (Windows 10 1607 and later); older
    // systems, and Wine, refuse the option and speak HTTP/1.1.
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    (void)::WinHttpSetOption(r, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    return Error();
  }

  Error SetWaitLimit(int64_t left_ms) {
    DWORD ms = ClampMs(left_ms);
    if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms) ||
        !::WinHttpSetOption(request_.get(), WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof ms)) {
      return Error::Fail(LastErrorText(::GetLastError()));
    }
    return Error();
  }

  // Called with mu_ held.
  std::string FailureCause(DWORD code, bool stage_limit) const {
    if (code == ERROR_WINHTTP_TIMEOUT) {
      return TimeoutCause(stage_, stage_limit, SteadyNowMs() - request_started_, received_);
    }
    // Windows names the certificate's faults in a notification before the
    // call fails; Wine never does, and fails with the channel error alone.
    if (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
      std::string cause = CertificateFailureCause(secure_failure_, target_.host);
      if (!cause.empty()) return cause;
    }
    return LastErrorText(code);
  }

  // The value of one header field (the `index`th of its name); nullopt when
  // there is none.
  std::optional<std::string> Header(DWORD query, DWORD index) {
    DWORD size = 0;
    DWORD at = index;
    ::WinHttpQueryHeaders(request_.get(), query, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, &at);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    at = index;
    if (!::WinHttpQueryHeaders(request_.get(), query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(),
                               &size, &at)) {
      return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return os::WideToUtf8(value);
  }

  const HttpsSettings settings_;  // a copy: a helper may outlive the caller's
  const Url target_;
  const int64_t exchange_end_;

  // Shared between the waiting thread, the helper and its notifications.
  std::mutex mu_;
  std::condition_variable cv_;
  RequestStage stage_ = RequestStage::kConnecting;
  int64_t stage_started_ = 0;
  int64_t request_started_ = 0;
  unsigned long secure_failure_ = 0;
  uint64_t received_ = 0;
  bool done_ = false;
  Error result_;

  // The helper's alone while it runs; the caller reads them once it is done.
  // Destroyed in reverse: the request before its connection before the session.
  Internet session_;
  Internet connection_;
  Internet request_;
  ReplyHead head_;
  std::optional<uint64_t> content_length_;
  std::string content_encoding_;
  std::unique_ptr<ReplyBody> body_;
};

}  // namespace

Error WinHttpProxyServer(std::string_view proxy, std::string* server) {
  std::string text(proxy);
  // A proxy named without a scheme is an HTTP proxy, as libcurl reads it.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Url url;
  if (Error err = ParseUrl(text, &url); err.failed()) {
    const std::string scheme = AsciiLower(text.substr(0, text.find("://")));
    if (err.text() == "Unsupported URL scheme") {
      return Error::Fail("proxy: scheme " + Quote(scheme) + " is not supported");
    }
    return Error::Fail("proxy: " + err.text());
  }
  if (url.scheme != "http")
    return Error::Fail("proxy: scheme " + Quote(url.scheme) + " is not supported");
  // The list WinHTTP reads separates proxies with blanks and semicolons;
  // ParseUrl lets neither into a host, so this names one proxy.
  const bool v6 = url.host.find(':') != std::string::npos;
  *server = (v6 ? "[" + url.host + "]" : url.host) + ":" +
            std::to_string(url.port >= 0 ? url.port : kDefaultProxyPort);
  return Error();
}

StageWait StageWaitEnd(RequestStage stage, int64_t stage_started_ms, int64_t exchange_end_ms,
                       int64_t connect_timeout_ms, int64_t handshake_timeout_ms) {
  int64_t stage_end = exchange_end_ms;
  if (stage == RequestStage::kConnecting) stage_end = stage_started_ms + connect_timeout_ms;
  if (stage == RequestStage::kHandshake) stage_end = stage_started_ms + handshake_timeout_ms;
  if (stage != RequestStage::kExchange && stage_end <= exchange_end_ms) return {stage_end, true};
  return {exchange_end_ms, false};
}

std::string TimeoutCause(RequestStage stage, bool stage_limit, int64_t elapsed_ms,
                         uint64_t received) {
  if (stage_limit && stage == RequestStage::kConnecting) {
    return "Connection timed out after " + std::to_string(elapsed_ms) + " milliseconds";
  }
  if (stage_limit && stage == RequestStage::kHandshake) return "TLS handshake timeout";
  return "Operation timed out after " + std::to_string(elapsed_ms) + " milliseconds with " +
         std::to_string(received) + " bytes received";
}

std::string CertificateFailureCause(unsigned long flags, std::string_view host) {
  const std::string problem = "SSL certificate problem: ";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    return problem + "unable to get local issuer certificate";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    return problem + "unsupported certificate purpose";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    return "SSL: no alternative certificate subject name matches target host name '" +
           std::string(host) + "'";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    // WinHTTP does not tell expired from not yet valid; expired is the
    // case met in practice.
    return problem + "certificate has expired";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return problem + "certificate revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) {
    return problem + "certificate signature failure";
  }
  return "";
}

std::string ShortBodyCause(std::optional<uint64_t> content_length, uint64_t received) {
  if (!content_length || received >= *content_length) return "";
  return "transfer closed with " + std::to_string(*content_length - received) +
         " bytes remaining to read";
}

Error HttpsGet(const std::string& url, const HttpsSettings& settings, HttpsReply* reply) {
  const int64_t exchange_end = SteadyNowMs() + settings.overall_timeout_ms;
  std::shared_ptr<Exchange> last;
  int status = 0;
  SendRequest send = [&](const Url& target, const std::string&, int64_t, ReplyHead* head) -> Error {
    last = std::make_shared<Exchange>(settings, target, exchange_end);
    Error err = last->Send(head);
    status = head->status;
    return err;
  };
  std::string final_address;
  if (Error err = FollowRedirects(url, settings.overall_timeout_ms, send, &final_address);
      err.failed()) {
    return err;
  }
  // The last request sent is the final one; its body is still to read.
  reply->status = status;
  last->ReadBody(reply);
  return Error();
}

}  // namespace quillrelay::http
