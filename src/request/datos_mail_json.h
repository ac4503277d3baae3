// Reading the mail request document (the JSON text, already out of Base64)
// into DatosMail.
#ifndef QUILLRELAY_REQUEST_DATOS_MAIL_JSON_H_
#define QUILLRELAY_REQUEST_DATOS_MAIL_JSON_H_

#include <string_view>

#include "base/error.h"
#include "request/datos_mail.h"

namespace quillrelay::request {

// Checks the whole text first (syntax errors as codec::json::Validate, nothing
// set). Then the top-level object's members fill the fields whose JSON key
// equals the member name, exactly or else under Unicode simple case folding;
// unknown members are skipped. null leaves a text, integer or boolean field
// as it was and empties the file list; top-level null sets nothing. A value
// of the wrong type does not stop the members that follow, but the first
// one is the result:
//   "json: cannot unmarshal <kind> into DatosMail field <key> of type <type>"
//   "json: cannot unmarshal <kind> into value of type DatosMail"
// where <kind> is string, number, bool, array or object ("number <literal>"
// for a number that is no int64), <type> string, int64, bool or []string
// (string for an element of files).
Error DecodeDatosMail(std::string_view text, DatosMail& request);

}  // namespace quillrelay::request

#endif  // QUILLRELAY_REQUEST_DATOS_MAIL_JSON_H_
