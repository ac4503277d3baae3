// EnviarCorreo: composes the message from the request, creates the SMTP
// client for the delivery mode and submits the message in one session.
#ifndef QUILLRELAY_MAIL_ENVIAR_CORREO_H_
#define QUILLRELAY_MAIL_ENVIAR_CORREO_H_

#include <string>

#include "base/error.h"
#include "request/datos_mail.h"

namespace quillrelay {

// On success prints "Correo enviado exitosamente!" on standard output.
// Replaces User with UsuarioAutenticacion(datosmail) before the client is
// created.
Error EnviarCorreo(DatosMail& datosmail);

// The name the SMTP client authenticates as. With Oauth (the token fetched
// from the service) XOAUTH2 names the sender's account: when From parses as
// one mailbox (mail::ParseAddress), its address as the headers write it,
// local part quoted unless it is a dot-atom ("José Pérez
// <jp@example.test>" gives "jp@example.test"; a bare address gives itself);
// when it does not parse, From as written. Without Oauth, User as written,
// in token mode with the document's own token too.
std::string UsuarioAutenticacion(const DatosMail& datosmail);

}  // namespace quillrelay

#endif  // QUILLRELAY_MAIL_ENVIAR_CORREO_H_
