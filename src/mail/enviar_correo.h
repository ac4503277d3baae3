// EnviarCorreo: composes the message from the request, creates the SMTP
// client for the delivery mode and submits the message in one session.
#ifndef QUILLRELAY_MAIL_ENVIAR_CORREO_H_
#define QUILLRELAY_MAIL_ENVIAR_CORREO_H_

#include "error.h"
#include "request/datos_mail.h"

namespace quillrelay {

// On success prints "Correo enviado exitosamente!" on standard output.
Error EnviarCorreo(DatosMail& datosmail);

}  // namespace quillrelay

#endif  // QUILLRELAY_MAIL_ENVIAR_CORREO_H_
