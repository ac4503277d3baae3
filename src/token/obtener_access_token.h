// ObtenerAccessToken: asks the token service for an access token for the
// request's OauthUUID and stores it in AccessToken.
#ifndef QUILLRELAY_TOKEN_OBTENER_ACCESS_TOKEN_H_
#define QUILLRELAY_TOKEN_OBTENER_ACCESS_TOKEN_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "request/datos_mail.h"

namespace quillrelay {

// One HTTPS GET of <service>/token?uuid=<OauthUUID percent-encoded>; the
// reply's string member access_token replaces AccessToken, whatever the
// reply's status. Failures: the HTTPS client's "Get \"<address>\": <cause>";
// a body that cannot be read to its end, "reading token reply: <cause>",
// also printed on standard output; the JSON reader's texts; and
// "la respuesta del servicio de token no contiene access_token". On failure
// AccessToken is unchanged.
Error ObtenerAccessToken(DatosMail& request);

namespace token {

// The request address: `base` + "/token?uuid=" + the percent-encoded uuid.
std::string TokenRequestUrl(std::string_view base, std::string_view oauth_uuid);

// Reads the reply body: the string member access_token into *token (left
// alone on failure). JSON syntax and type errors come back unchanged.
Error ReadTokenReply(std::string_view body, std::string* token);

}  // namespace token

}  // namespace quillrelay

#endif  // QUILLRELAY_TOKEN_OBTENER_ACCESS_TOKEN_H_
