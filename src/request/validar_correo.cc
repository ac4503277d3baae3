#include "request/datos_mail.h"

namespace quillrelay {
namespace {

Error Vacio(const char* campo) {
  return Error::Fail(std::string("el campo ") + campo + " no puede estar vacio");
}

}  // namespace

Error ValidarCorreo(DatosMail& datosmail) {
  // Presence only: blanks count as content, and the port's range is the
  // SMTP client's business.
  if (datosmail.Server.empty()) return Vacio("server");
  if (datosmail.Port == 0) return Vacio("port");
  if (datosmail.Oauth) {
    if (datosmail.OauthUUID.empty()) return Vacio("oauthuuid");
    // XOAUTH2 authenticates as the sender, whatever the document said.
    datosmail.User = datosmail.From;
  } else if (datosmail.Pass.empty()) {
    return Vacio("pass");
  }
  if (datosmail.User.empty()) return Vacio("user");
  if (datosmail.From.empty()) return Vacio("from");
  if (datosmail.To.empty()) return Vacio("to");
  return Error();
}

}  // namespace quillrelay
