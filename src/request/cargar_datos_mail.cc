#include "request/datos_mail.h"

namespace quillrelay {

Error CargarDatosMail(DatosMail&, const std::string&) {
  return Error::Fail("la lectura de la solicitud aun no esta disponible");
}

}  // namespace quillrelay
