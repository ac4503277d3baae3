// ObtenerAccessToken: asks the token service for an access token for the
// request's OauthUUID and stores it in AccessToken.
#ifndef QUILLRELAY_TOKEN_OBTENER_ACCESS_TOKEN_H_
#define QUILLRELAY_TOKEN_OBTENER_ACCESS_TOKEN_H_

#include "error.h"
#include "request/datos_mail.h"

namespace quillrelay {

// One HTTPS GET of <service>/token?uuid=<OauthUUID percent-encoded>; the
// reply's string member access_token replaces AccessToken. On failure
// AccessToken is unchanged.
Error ObtenerAccessToken(DatosMail& datosmail);

}  // namespace quillrelay

#endif  // QUILLRELAY_TOKEN_OBTENER_ACCESS_TOKEN_H_
