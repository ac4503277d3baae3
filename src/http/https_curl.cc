// HttpsGet over libcurl. Redirects are followed by our loop
// (https_redirects.h), not by libcurl, so that the request count and the
// address named in errors are ours and the same on every platform; the
// proxy is decided here too (https_proxy.cc) and handed to libcurl
// explicitly, which also stops libcurl from reading the variables itself.
// Bodies arrive as sent, content coding and all, and are read by
// ReplyBody (https_body.h), the same reader every platform's client uses.
//
// libcurl is opened when the first request is made, not linked: with its
// own dependencies (Kerberos, LDAP, SSH, IDN, ...) it is most of what the
// dynamic loader would otherwise do for every run, and only the token step
// needs it. Its header gives the types only.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "http/https.h"
#include "http/https_body.h"
#include "http/https_redirects.h"
#include "http/url.h"
#include "net/net.h"
#include "os/file.h"
#include "os/shared_library.h"
#include "tls/openssl_symbols.h"
#include "tls/openssl_trust.h"
#include "tls/trust.h"

namespace quillrelay::http {
namespace {

using Clock = std::chrono::steady_clock;

// The libcurl functions used here. Members are not named after the
// functions: curl.h makes curl_easy_setopt a type-checking macro, which
// would swallow a call through a member of that name.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

Error BindCurl(Curl* c) {
  const os::LibraryFunction functions[] = {
      {"curl_global_init", &c->global_init},   {"curl_easy_init", &c->easy_init},
      {"curl_easy_cleanup", &c->easy_cleanup}, {"curl_easy_setopt", &c->easy_setopt},
      {"curl_easy_perform", &c->easy_perform}, {"curl_easy_strerror", &c->easy_strerror},
      {"curl_slist_append", &c->slist_append}, {"curl_slist_free_all", &c->slist_free_all},
  };
  // The soname of libcurl 7.16 and later; ABI-compatible ever since.
  if (Error err = os::BindLibrary("libcurl.so.4", functions); err.failed()) return err;
  // OpenSSL (the same libssl.so.3, loaded with libcurl) is started by us
  // before libcurl starts it, so that it keeps no exit-time clean-up.
  const tls::OpenSsl* ssl = nullptr;
  if (Error err = tls::LoadOpenSsl(&ssl); err.failed()) return err;
  // Once, before any easy handle; LoadOnce makes it once per process.
  if (c->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error::Fail("libcurl: initialisation failed");
  }
  return Error();
}

// libcurl and, for the TLS callbacks below, the OpenSSL it runs on (the
// same libssl.so.3, already loaded by then). Once per process.
Error LoadCurl(const Curl** out) { return os::LoadOnce<Curl, BindCurl>(out); }

// For code that runs only after LoadCurl succeeded.
const Curl& Api() {
  const Curl* api = nullptr;
  (void)LoadCurl(&api);
  return *api;
}

struct EasyDeleter {
  void operator()(CURL* c) const { Api().easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { Api().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  text.resize(TrimRight(text, " ").size());
  return text;
}

// What libcurl's callbacks learn during one HttpsGet. It outlives the easy
// handle, whose connections (and their SSL_CTX) point back at it.
struct Transfer {
  const HttpsSettings* settings = nullptr;

  // Of the current request; reset before each.
  int status = 0;
  bool headers_done = false;  // the final (non-1xx) header block is complete
  bool follow = false;        // ...and it is a redirect we follow
  std::optional<std::string> location;
  std::string content_encoding;     // every Content-Encoding value, joined with ", "
  std::unique_ptr<ReplyBody> body;  // once the final header block is complete
  size_t discarded = 0;
  Error body_failure;  // why OnBody stopped the transfer

  // Each TLS context gets its trust as SMTP's does (openssl_trust.h)
  // rather than libcurl's whole bundle: the system store with no SSL_*
  // variable, else the bundle SSL_CERT_FILE names looked up by subject.
  tls::TrustSettings trust;
  Error trust_failure;

  // The TLS handshake under way, if any.
  bool handshaking = false;
  Clock::time_point handshake_started;
  bool handshake_timed_out = false;

  void StartRequest() {
    status = 0;
    headers_done = follow = false;
    location.reset();
    content_encoding.clear();
    body.reset();
    discarded = 0;
    body_failure = Error();
    handshaking = handshake_timed_out = false;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The line end goes with the blanks after the text; before it, only
  // blanks are taken.
  std::string_view line = TrimRight(TrimLeft(std::string_view(data, n), " \t"), " \t\r\n");
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: a 1xx reply may come before the real one.
    t->status = 0;
    t->location.reset();
    t->content_encoding.clear();
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      // The digits that start the three characters after the blank; none
      // is status 0.
      const std::string_view code = line.substr(blank + 1, 3);
      size_t digits = 0;
      while (digits < code.size() && IsAsciiDigit(code[digits])) ++digits;
      t->status = static_cast<int>(ParseDecimal(code.substr(0, digits), 999).value_or(0));
    }
    return n;
  }
  if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      // An empty Location is no Location: the reply is final.
      t->follow = IsRedirectStatus(t->status) && t->location && !t->location->empty();
      if (!t->follow) {
        t->body = std::make_unique<ReplyBody>(t->content_encoding, t->settings->max_body_bytes);
      }
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  // The line's end is trimmed already; a value keeps what it holds inside.
  if (!t->location && EqualsIgnoreCase(name, "location")) {
    t->location = std::string(Trim(line.substr(colon + 1), " \t"));
  } else if (EqualsIgnoreCase(name, "content-encoding")) {
    // Repeated fields form one list (RFC 9110 5.3).
    if (!t->content_encoding.empty()) t->content_encoding += ", ";
    t->content_encoding += Trim(line.substr(colon + 1), " \t");
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t limit = t->settings->max_body_bytes;
  if (t->follow) {
    // A redirect's own body is dropped; past the bound the connection is
    // given up instead of drained.
    t->discarded += n;
    return t->discarded > limit ? CURL_WRITEFUNC_ERROR : n;
  }
  // A body before any header block (HTTP/0.9, which libcurl refuses by
  // default) would have no coding.
  if (!t->body) t->body = std::make_unique<ReplyBody>("", limit);
  if (Error err = t->body->Append(std::string_view(data, n)); err.failed()) {
    t->body_failure = err;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl has one limit for TCP and TLS set-up together; the handshake's
// own 10 seconds are kept by timing it from OpenSSL's handshake callbacks
// and checking from the progress callback, which libcurl calls at least
// about once a second while it waits.
int TlsDataIndex() {
  static const int kIndex = tls::Ossl().CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr,
                                                                nullptr, nullptr, nullptr);
  return kIndex;
}

int HandshakeDoneIndex() {
  static const int kIndex = tls::Ossl().CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr,
                                                                nullptr, nullptr, nullptr);
  return kIndex;
}

void OnTlsInfo(const SSL* ssl, int where, int) {
  const tls::OpenSsl& o = tls::Ossl();
  auto* t = static_cast<Transfer*>(o.SSL_CTX_get_ex_data(o.SSL_get_SSL_CTX(ssl), TlsDataIndex()));
  if (t == nullptr) return;
  // TLS 1.3 reports later post-handshake messages as handshakes too; only
  // the first one of each connection is timed.
  bool done_before = o.SSL_get_ex_data(ssl, HandshakeDoneIndex()) != nullptr;
  if ((where & SSL_CB_HANDSHAKE_START) && !done_before) {
    t->handshaking = true;
    t->handshake_started = Clock::now();
  }
  if (where & SSL_CB_HANDSHAKE_DONE) {
    t->handshaking = false;
    static char kDone;
    o.SSL_set_ex_data(const_cast<SSL*>(ssl), HandshakeDoneIndex(), &kDone);
  }
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* t = static_cast<Transfer*>(user);
  if (t->trust.use_system_default()) {
    if (Error err = tls::UseSystemTrust(ctx); err.failed()) {
      t->trust_failure = err;
      return CURLE_SSL_CACERT_BADFILE;
    }
  } else if (t->trust.ca_file.empty()) {
    // SSL_CERT_DIR alone, read as SMTP reads it (openssl_trust.h): a
    // named pipe in it is never opened.
    if (tls::TrustDirectory(ctx, t->trust.ca_dir).failed()) {
      tls::Ossl().ERR_clear_error();
      t->trust_failure = Error::Fail("error setting certificate path: " + t->trust.ca_dir);
      return CURLE_SSL_CACERT_BADFILE;
    }
  } else {
    // In libcurl's own words, as when it was given the file and the
    // directory to load.
    tls::TrustSource failed = tls::TrustSource::kBundle;
    if (tls::TrustBundleThenDirectory(ctx, t->trust.ca_file, t->trust.ca_dir, &failed).failed()) {
      tls::Ossl().ERR_clear_error();
      t->trust_failure = Error::Fail(failed == tls::TrustSource::kBundle
                                         ? "error setting certificate file: " + t->trust.ca_file
                                         : "error setting certificate path: " + t->trust.ca_dir);
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  tls::Ossl().SSL_CTX_set_ex_data(ctx, TlsDataIndex(), user);
  tls::Ossl().SSL_CTX_set_info_callback(ctx, OnTlsInfo);
  return CURLE_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handshaking && Clock::now() - t->handshake_started >
                            std::chrono::milliseconds(t->settings->tls_handshake_timeout_ms)) {
    t->handshake_timed_out = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

CURLcode Configure(CURL* easy, Transfer* t, curl_slist* headers, char* error_buffer) {
  const HttpsSettings& s = *t->settings;
  const tls::TrustSettings trust = tls::LoadTrustSettings();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = Api().easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_USERAGENT, s.user_agent.c_str());
  // gzip is asked for by hand and decoded by ReplyBody, not by libcurl,
  // whose decoder takes a gzip stream that stops short for a whole one.
  set(CURLOPT_HTTPHEADER, headers);
  // Those headers go to the service only, never to a proxy's CONNECT.
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);

  set(CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
  // libcurl races the address families itself (RFC 6555); the delay is
  // the SMTP dial's, not libcurl's default of 200 ms.
  set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, static_cast<long>(net::kFallbackDelay.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, s.keepalive_seconds);
  set(CURLOPT_TCP_KEEPINTVL, s.keepalive_seconds);

  const long tls_versions =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);
  set(CURLOPT_SSLVERSION, tls_versions);
  set(CURLOPT_PROXY_SSLVERSION, tls_versions);
  // The service's name is libcurl's own check, kept on: the host comes
  // from the built-in address or the service's redirects, ParseUrl lets no
  // "*" or blank into it, and libcurl drops a root dot for the check and
  // for SNI as tls/cert_name.h does. A non-ASCII name is checked in the
  // IDNA form libcurl connects with, which our matcher never sees.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // libcurl's built-in bundle and directory are replaced, both of them,
  // always: by what the variables name, as that replaces the system store
  // for SMTP (SSL_CERT_FILE alone must not leave /etc/ssl/certs trusted),
  // or with no variable by the system store. The service's contexts get
  // theirs in OnSslContext, so that no bundle is parsed whole for a token
  // request and no file of a directory is opened before it is known to be
  // a regular one. An HTTPS proxy's context is given the file and the
  // directory as libcurl reads them.
  const char* file = trust.ca_file.empty() ? nullptr : trust.ca_file.c_str();
  const char* dir = trust.ca_dir.empty() ? nullptr : trust.ca_dir.c_str();
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, file);
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, dir);
  t->trust = trust;
  set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(t));

  // The proxy's own reply to CONNECT is not the service's reply.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Exemptions are decided before each request (ProxyFor); libcurl would
  // otherwise read no_proxy from the environment on its own.
  set(CURLOPT_NOPROXY, "");

  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t));
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(t));
  return rc;
}

std::string Cause(CURLcode rc, const Transfer& t, const char* error_buffer) {
  if (t.handshake_timed_out) return "TLS handshake timeout";
  if (t.trust_failure.failed()) return t.trust_failure.text();
  if (t.body_failure.failed()) return t.body_failure.text();
  std::string text = error_buffer[0] != '\0' ? error_buffer : Api().easy_strerror(rc);
  // libcurl's message may quote what the server or proxy sent; it goes to
  // the run log under the same rule as an SMTP reply.
  return ShowPeerText(OneLine(std::move(text)));
}

}  // namespace

Error HttpsGet(const std::string& url, const HttpsSettings& settings, HttpsReply* reply) {
  // Checked here, not by libcurl, so that every platform's client refuses
  // the same addresses with the same texts (http/url.h), before any
  // libcurl handle is made.
  Url parsed;
  if (Error err = ParseUrl(url, &parsed); err.failed()) {
    return Error::Fail("parse " + Quote(url) + ": " + err.text());
  }
  const Curl* curl = nullptr;
  if (Error err = LoadCurl(&curl); err.failed()) return FailedGet(url, err.text());
  // An HTTPS proxy's TLS context gets SSL_CERT_FILE by path
  // (CURLOPT_PROXY_CAINFO), and libcurl reads it itself, outside every
  // time limit; the libcurl of Debian 12 calls OnSslContext first, which
  // refuses such a file, but a libcurl that loads the file before calling
  // back would block on it. So what is not a regular file, whose reading
  // might never end, is refused here first, in OnSslContext's words.
  if (const tls::TrustSettings trust = tls::LoadTrustSettings(); !trust.ca_file.empty()) {
    std::unique_ptr<os::File> file;
    Error open_error;
    if (os::OpenRegularRead(trust.ca_file, &file, &open_error) == os::RegularOpen::kNotRegular) {
      return FailedGet(url, "error setting certificate file: " + trust.ca_file);
    }
  }

  // Declared before the handle: connections closed by its cleanup may still
  // call back into it.
  Transfer t;
  t.settings = &settings;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Slist headers(curl->slist_append(nullptr, "Accept-Encoding: gzip"));
  Easy easy(curl->easy_init());
  if (!easy || !headers) return FailedGet(url, "cannot create the HTTPS client");
  if (CURLcode rc = Configure(easy.get(), &t, headers.get(), error_buffer); rc != CURLE_OK) {
    return FailedGet(url, curl->easy_strerror(rc));
  }

  // The redirects, their count and the exchange's time are the shared
  // loop's (https_redirects.h); libcurl sends one request at a time.
  CURLcode last_rc = CURLE_OK;
  SendRequest send = [&](const Url& target, const std::string& address, int64_t left_ms,
                         ReplyHead* head) -> Error {
    const std::string proxy = ProxyFor(settings.proxy, target.host, target.PortOrDefault());
    error_buffer[0] = '\0';
    t.StartRequest();
    // The first address goes to libcurl as given; the loop's later ones in
    // their normalised form.
    CURLcode rc = curl->easy_setopt(easy.get(), CURLOPT_URL, address.c_str());
    // "" rather than unset: libcurl must not fall back to its own reading
    // of the environment.
    if (rc == CURLE_OK) rc = curl->easy_setopt(easy.get(), CURLOPT_PROXY, proxy.c_str());
    if (rc == CURLE_OK) {
      rc = curl->easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left_ms));
    }
    if (rc == CURLE_OK) rc = curl->easy_perform(easy.get());
    last_rc = rc;
    if (!t.headers_done) {
      if (rc != CURLE_OK) return Error::Fail(Cause(rc, t, error_buffer));
      t.headers_done = true;  // a reply without a header block: take it as it is
    }
    // A redirect's body, whatever happened to it, no longer matters; a
    // final reply's failure is its body's (below).
    head->status = t.status;
    head->location = t.location;
    return Error();
  };
  std::string final_address;
  if (Error err = FollowRedirects(url, settings.overall_timeout_ms, send, &final_address);
      err.failed()) {
    return err;
  }
  reply->status = t.status;
  reply->body_error = Error();
  if (last_rc != CURLE_OK) {
    reply->body_error = Error::Fail(Cause(last_rc, t, error_buffer));
  } else if (t.body) {
    // libcurl has seen the body end where its framing said: a gzip
    // stream must have ended there too.
    reply->body_error = t.body->Finish();
  }
  reply->body = t.body ? std::move(t.body->text()) : std::string();
  return Error();
}

}  // namespace quillrelay::http
