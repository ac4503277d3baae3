// EnviarCorreo: composes the message from the request (ComposeMessage),
// creates the SMTP client for the delivery mode and submits the message in
// one session.
#ifndef QUILLRELAY_MAIL_ENVIAR_CORREO_H_
#define QUILLRELAY_MAIL_ENVIAR_CORREO_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "mail/message.h"
#include "request/datos_mail.h"
#include "smtp/client.h"

namespace quillrelay {

// On success prints "Correo enviado exitosamente!" on standard output.
// Replaces User with mail::AuthenticationUser(request) before the client is
// created.
Error EnviarCorreo(DatosMail& request);

namespace mail {

// The name the SMTP client authenticates as. With Oauth (the token fetched
// from the service) XOAUTH2 names the sender's account: when From parses as
// one mailbox (ParseAddress), its address as the headers write it,
// local part quoted unless it is a dot-atom ("José Pérez
// <jp@example.test>" gives "jp@example.test"; a bare address gives itself);
// when it does not parse, From as written. Without Oauth, User as written,
// in token mode with the document's own token too.
std::string AuthenticationUser(const DatosMail& request);

// The composition half of EnviarCorreo: the message from the validated
// request. The first address that fails to parse ends it, and its error
// ("failed to parse mail address %q: %w") is the result. `cc` and `bcc` are
// split at every "," and each piece trimmed of spaces (U+0020 only); `to`
// is never split. Paths in `files` that cannot be examined are dropped.
Error ComposeMessage(const DatosMail& request, std::unique_ptr<Message>* out);
// The same with another environment; `env` must outlive the message.
Error ComposeMessage(const DatosMail& request, MailEnvironment& env, std::unique_ptr<Message>* out);

// Chooses the delivery mode for the request and creates the SMTP client:
// token mode when `OauthUUID` is set (mandatory STARTTLS, XOAUTH2 with
// `User` and `AccessToken`), else password mode (opportunistic STARTTLS,
// `User` and `Pass`; implicit TLS when `Ssl`, LOGIN when `Login`, both
// switched on even when creation failed). *out is always set; the error is
// the creation error, unwrapped. An empty `host_name` means the operating
// system's host name.
Error NewSmtpClientForRequest(const DatosMail& request, std::unique_ptr<smtp::Client>* out,
                              const smtp::HostNameFunc& host_name = {});

}  // namespace mail

}  // namespace quillrelay

#endif  // QUILLRELAY_MAIL_ENVIAR_CORREO_H_
