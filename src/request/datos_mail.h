// DatosMail: the mail request record, filled from the request document and
// handed by reference to every step of the run.
#ifndef QUILLRELAY_REQUEST_DATOS_MAIL_H_
#define QUILLRELAY_REQUEST_DATOS_MAIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillrelay {

struct DatosMail {
  std::string Server;              // server
  int64_t Port = 0;                // port
  bool Oauth = false;              // oauth
  bool Ssl = false;                // ssl
  bool Login = false;              // login
  std::string User;                // user
  std::string OauthUUID;           // oauthuuid
  std::string Pass;                // pass
  std::string From;                // from
  std::string To;                  // to
  std::string Cc;                  // cc
  std::string Bcc;                 // bcc
  std::string Subject;             // subject
  std::string Body;                // body
  std::string AccessToken;         // AccessToken
  std::vector<std::string> Files;  // files
};

// Decodes `base` (argument 1, never empty) from Base64 and reads the JSON
// document into `request`. A Base64 failure is also printed on standard output
// as "Error al decodificar Base64: <text>".
Error CargarDatosMail(DatosMail& request, const std::string& base);

// Checks that the fields the delivery mode needs are present; in token mode
// replaces User with From first.
Error ValidarCorreo(DatosMail& request);

}  // namespace quillrelay

#endif  // QUILLRELAY_REQUEST_DATOS_MAIL_H_
