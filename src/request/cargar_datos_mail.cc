#include <string>

#include "codec/base64.h"
#include "os/process.h"
#include "request/datos_mail.h"
#include "request/datos_mail_json.h"

namespace quillrelay {

Error CargarDatosMail(DatosMail& request, const std::string& base) {
  std::string json_bytes;
  if (Error err = codec::Base64Decode(base, &json_bytes); err.failed()) {
    // Callers read this line from standard output; one write, so that it
    // cannot interleave with anything else.
    (void)os::WriteStdout("Error al decodificar Base64: " + err.text() + "\n");
    return err;
  }
  return request::DecodeDatosMail(json_bytes, request);
}

}  // namespace quillrelay
