#include "request/datos_mail.h"

namespace quillrelay {
namespace {

Error MissingField(const char* campo) {
  return Error::Fail(std::string("el campo ") + campo + " no puede estar vacio");
}

}  // namespace

Error ValidarCorreo(DatosMail& datosmail) {
  // Presence only: blanks count as content, and the port's range is the
  // SMTP client's business.
  if (datosmail.Server.empty()) return MissingField("server");
  if (datosmail.Port == 0) return MissingField("port");
  if (datosmail.Oauth) {
    if (datosmail.OauthUUID.empty()) return MissingField("oauthuuid");
    // XOAUTH2 authenticates as the sender, whatever the document said.
    datosmail.User = datosmail.From;
  } else if (datosmail.Pass.empty()) {
    return MissingField("pass");
  }
  if (datosmail.User.empty()) return MissingField("user");
  if (datosmail.From.empty()) return MissingField("from");
  if (datosmail.To.empty()) return MissingField("to");
  return Error();
}

}  // namespace quillrelay
