#include "mail/enviar_correo.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "mail/address.h"
#include "mail/header_format.h"
#include "mail/message.h"
#include "os/process.h"

namespace quillrelay {

namespace mail {

namespace {

std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t comma = s.find(',');
    pieces.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    s.remove_prefix(comma + 1);
  }
}

// Copy recipients: split at every ",", each piece trimmed of U+0020 only
// (tabs and other white space stay and are left to the address parser).
// The emptiness test comes before the trimming, so a field of spaces only
// is added as the empty text and fails.
Error AddCopyRecipients(std::string_view field, Error (Message::*add)(std::string_view),
                        Message* m) {
  if (field.empty()) return Error();
  for (std::string_view piece : SplitCommas(field)) {
    if (Error err = (m->*add)(Trim(piece, " ")); err.failed()) return err;
  }
  return Error();
}

}  // namespace

Error ComposeMessage(const DatosMail& request, MailEnvironment& env,
                     std::unique_ptr<Message>* out) {
  auto m = std::make_unique<Message>(env);
  if (Error err = m->SetFrom(request.From); err.failed()) return err;
  if (Error err = m->SetTo(request.To); err.failed()) return err;
  if (Error err = AddCopyRecipients(request.Cc, &Message::AddCc, m.get()); err.failed()) return err;
  if (Error err = AddCopyRecipients(request.Bcc, &Message::AddBcc, m.get()); err.failed()) {
    return err;
  }
  m->SetSubject(request.Subject);
  m->SetBody("text/plain", request.Body);
  for (const std::string& path : request.Files) m->AttachFile(path);
  *out = std::move(m);
  return Error();
}

Error ComposeMessage(const DatosMail& request, std::unique_ptr<Message>* out) {
  return ComposeMessage(request, PlatformEnvironment::Default(), out);
}

Error NewSmtpClientForRequest(const DatosMail& request, std::unique_ptr<smtp::Client>* out,
                              const smtp::HostNameFunc& host_name) {
  using smtp::Client;
  using smtp::Mechanism;
  using smtp::TlsPolicy;
  // The mode follows OauthUUID, not Oauth: a request may carry its own
  // token without asking the token service for one.
  if (!request.OauthUUID.empty()) {
    return Client::Create(request.Server,
                          {smtp::WithPort(request.Port), smtp::WithTlsPolicy(TlsPolicy::kMandatory),
                           smtp::WithMechanism(Mechanism::kXOAuth2),
                           smtp::WithUsername(request.User), smtp::WithSecret(request.AccessToken)},
                          out, host_name);
  }
  Error err =
      Client::Create(request.Server,
                     {smtp::WithPort(request.Port), smtp::WithTlsPolicy(TlsPolicy::kOpportunistic),
                      smtp::WithUsername(request.User), smtp::WithSecret(request.Pass)},
                     out, host_name);
  // Applied to the client before its creation error is looked at.
  if (request.Ssl) (*out)->SetImplicitTls(true);
  if (request.Login) (*out)->SetMechanism(Mechanism::kLogin);
  return err;
}

std::string AuthenticationUser(const DatosMail& request) {
  if (!request.Oauth) return request.User;
  // ValidarCorreo has put the whole From there, display name and all;
  // servers match the XOAUTH2 user against the account's address alone.
  Mailbox sender;
  if (Error err = ParseAddress(request.From, &sender); err.failed()) {
    return request.From;
  }
  return RenderAddress(sender.address);
}

}  // namespace mail

Error EnviarCorreo(DatosMail& request) {
  std::unique_ptr<mail::Message> m;
  if (Error err = mail::ComposeMessage(request, &m); err.failed()) return err;

  request.User = mail::AuthenticationUser(request);
  std::unique_ptr<smtp::Client> client;
  if (Error err = mail::NewSmtpClientForRequest(request, &client); err.failed()) {
    return Wrap("error al crear cliente SMTP", err);
  }
  if (Error err = client->DialAndSend(*m); err.failed()) {
    return Wrap("error al enviar el correo", err);
  }
  os::WriteStdout("Correo enviado exitosamente!\n");
  return Error();
}

}  // namespace quillrelay
