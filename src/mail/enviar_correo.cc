#include "mail/enviar_correo.h"

#include <memory>

#include "mail/message.h"
#include "platform/console.h"
#include "smtp/client.h"

namespace quillrelay {

Error EnviarCorreo(DatosMail& datosmail) {
  std::unique_ptr<mail::Message> m;
  if (Error err = mail::ComponerMensaje(datosmail, &m); err.failed()) return err;

  std::unique_ptr<smtp::Client> client;
  if (Error err = smtp::NewClientForRequest(datosmail, &client); err.failed()) {
    return Wrapf("error al crear cliente SMTP: %v", err);
  }
  if (Error err = client->DialAndSend(*m); err.failed()) {
    return Wrapf("error al enviar el correo: %v", err);
  }
  platform::WriteStdout("Correo enviado exitosamente!\n");
  return Error();
}

}  // namespace quillrelay
