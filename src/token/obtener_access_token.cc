#include "token/obtener_access_token.h"

#include <map>

#include "base/version.h"
#include "codec/json.h"
#include "codec/percent.h"
#include "http/https.h"
#include "os/process.h"

namespace quillrelay {
namespace token {
namespace {

constexpr char kTokenService[] = QUILLRELAY_TOKEN_SERVICE_URL;
constexpr char kUserAgent[] = "quillrelay/" QUILLRELAY_VERSION;

}  // namespace

std::string TokenRequestUrl(std::string_view base, std::string_view oauth_uuid) {
  std::string url(base);
  url += "/token?uuid=";
  // A blank or "&" in the identifier must not split the query: it keeps
  // exactly one member, uuid.
  url += codec::PercentEncode(oauth_uuid);
  return url;
}

Error ReadTokenReply(std::string_view body, std::string* token) {
  std::map<std::string, codec::json::Value> members;
  if (Error err = codec::json::DecodeMap(body, &members); err.failed()) return err;
  // Exact name: a service answering Access_Token has not given us a token.
  auto it = members.find("access_token");
  if (it == members.end() || it->second.kind != codec::json::Kind::kString) {
    return Error::Fail("la respuesta del servicio de token no contiene access_token");
  }
  *token = it->second.text;
  return Error();
}

}  // namespace token

Error ObtenerAccessToken(DatosMail& request) {
  const std::string url = token::TokenRequestUrl(token::kTokenService, request.OauthUUID);

  http::HttpsSettings settings = http::DefaultHttpsSettings();
  settings.user_agent = token::kUserAgent;
  http::HttpsReply reply;
  if (Error err = http::HttpsGet(url, settings, &reply); err.failed()) return err;

  // The status is deliberately not looked at: services answer 4xx and 5xx
  // with a token-less body, and that body decides.
  if (reply.body_error.failed()) {
    Error err = Wrap("reading token reply", reply.body_error);
    os::WriteStdout(err.text() + "\n");
    return err;
  }
  return token::ReadTokenReply(reply.body, &request.AccessToken);
}

}  // namespace quillrelay
