#include "mail/enviar_correo.h"

#include <memory>

#include "mail/address.h"
#include "mail/header_format.h"
#include "mail/message.h"
#include "os/process.h"
#include "smtp/client.h"

namespace quillrelay {

std::string UsuarioAutenticacion(const DatosMail& datosmail) {
  if (!datosmail.Oauth) return datosmail.User;
  // ValidarCorreo has put the whole From there, display name and all;
  // servers match the XOAUTH2 user against the account's address alone.
  mail::Mailbox sender;
  if (Error err = mail::ParseAddress(datosmail.From, &sender); err.failed()) {
    return datosmail.From;
  }
  return mail::RenderAddress(sender.address);
}

Error EnviarCorreo(DatosMail& datosmail) {
  std::unique_ptr<mail::Message> m;
  if (Error err = mail::ComponerMensaje(datosmail, &m); err.failed()) return err;

  datosmail.User = UsuarioAutenticacion(datosmail);
  std::unique_ptr<smtp::Client> client;
  if (Error err = smtp::NewClientForRequest(datosmail, &client); err.failed()) {
    return Wrap("error al crear cliente SMTP", err);
  }
  if (Error err = client->DialAndSend(*m); err.failed()) {
    return Wrap("error al enviar el correo", err);
  }
  os::WriteStdout("Correo enviado exitosamente!\n");
  return Error();
}

}  // namespace quillrelay
