// The SMTP client: created from a host text and options, then one
// dial-and-send of one message.
#ifndef QUILLRELAY_SMTP_CLIENT_H_
#define QUILLRELAY_SMTP_CLIENT_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "smtp/outgoing_message.h"
#include "smtp/session.h"
#include "smtp/settings.h"

namespace quillrelay::smtp {

class Client {
 public:
  // Always sets *out: the client exists also when creation fails, so that
  // later switches can still be applied to it. The error is NewSettings'.
  // An empty `host_name` means the operating system's host name.
  static Error Create(const std::string& host, const std::vector<Option>& options,
                      std::unique_ptr<Client>* out, const HostNameFunc& host_name = {});

  void SetImplicitTls(bool on) { settings_.implicit_tls = on; }
  void SetMechanism(Mechanism mechanism) { settings_.mechanism = mechanism; }
  const Settings& settings() const { return settings_; }

  // Replaces how the plain connection is opened (tests).
  void SetDialer(Dialer dialer) { dialer_ = std::move(dialer); }
  // Replaces the TLS handshake over the plain connection (tests, fuzzing).
  void SetTlsStarter(TlsStarter tls_starter) { tls_starter_ = std::move(tls_starter); }

  // Opens the session, submits `message`, closes the session. Failures:
  // "dial failed: %w" (opening), "send failed: %w" around the send error
  // (then QUIT, its outcome ignored), "failed to close connection: failed
  // to close SMTP client: %w" (QUIT after success).
  Error DialAndSend(OutgoingMessage& message);

 private:
  Client() = default;

  Settings settings_;
  Dialer dialer_ = DialDefault;
  TlsStarter tls_starter_;  // empty: the platform's own
};

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_CLIENT_H_
