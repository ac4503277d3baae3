#include "token/obtener_access_token.h"

namespace quillrelay {

Error ObtenerAccessToken(DatosMail&) {
  return Error::Fail("la obtencion del token aun no esta disponible");
}

}  // namespace quillrelay
