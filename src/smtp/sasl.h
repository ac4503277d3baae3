// The SASL mechanisms the client speaks in SMTP AUTH (RFC 4954): LOGIN and
// XOAUTH2. They build payloads only; the session encodes and sends them.
#ifndef QUILLRELAY_SMTP_SASL_H_
#define QUILLRELAY_SMTP_SASL_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::smtp {

class SaslMechanism {
 public:
  virtual ~SaslMechanism() = default;

  // The name sent after "AUTH" and looked for in the AUTH extension.
  virtual std::string_view Name() const = 0;

  // Called before the AUTH command. `host` is the client's host text;
  // `encrypted` tells whether TLS is on. May refuse to start. Sets
  // *has_initial and, when true, *initial (raw bytes, not yet Base64).
  virtual Error Start(std::string_view host, bool encrypted, std::string* initial,
                      bool* has_initial) = 0;

  // Answers one decoded 334 challenge with raw response bytes.
  virtual Error Next(std::string_view challenge, std::string* response) = 0;

  // Whether a failed exchange is cancelled with a "*" line first.
  virtual bool CancelsWithStar() const = 0;
};

// LOGIN: no initial response; refuses to start with "unencrypted connection"
// unless `encrypted` or the host is "localhost", "127.0.0.1" or "::1".
// Answers the first challenge with `user`, the second with `password`, and
// fails the third with "unexpected server response: <challenge>", the
// challenge as ShowPeerText shows it.
std::unique_ptr<SaslMechanism> NewLoginMechanism(std::string user, std::string password);

// XOAUTH2: initial response "user=" user 0x01 "auth=Bearer " token 0x01
// 0x01; any challenge is answered with an empty response.
std::unique_ptr<SaslMechanism> NewXOAuth2Mechanism(std::string user, std::string token);

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_SASL_H_
