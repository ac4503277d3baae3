#include "request/datos_mail.h"

namespace quillrelay {
namespace {

Error MissingField(const char* field) {
  return Error::Fail(std::string("el campo ") + field + " no puede estar vacio");
}

}  // namespace

Error ValidarCorreo(DatosMail& request) {
  // Presence only: blanks count as content, and the port's range is the
  // SMTP client's business.
  if (request.Server.empty()) return MissingField("server");
  if (request.Port == 0) return MissingField("port");
  if (request.Oauth) {
    if (request.OauthUUID.empty()) return MissingField("oauthuuid");
    // XOAUTH2 authenticates as the sender, whatever the document said.
    request.User = request.From;
  } else if (request.Pass.empty()) {
    return MissingField("pass");
  }
  if (request.User.empty()) return MissingField("user");
  if (request.From.empty()) return MissingField("from");
  if (request.To.empty()) return MissingField("to");
  return Error();
}

}  // namespace quillrelay
