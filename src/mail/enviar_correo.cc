#include "mail/enviar_correo.h"

namespace quillrelay {

Error EnviarCorreo(DatosMail&) {
  return Error::Fail("el envio aun no esta disponible");
}

}  // namespace quillrelay
