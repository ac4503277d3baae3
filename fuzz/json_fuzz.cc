// Feeds arbitrary bytes to the JSON readers: the record decoder and the map
// decoder must agree with the syntax check and never crash, whatever the
// nesting.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "fuzz_check.h"
#include "request/datos_mail.h"
#include "request/datos_mail_json.h"

namespace {

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = quillrelay::codec::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  quillrelay::Error syntax = json::Validate(text);
  if (syntax.failed()) {
    Check(syntax.text() == "unexpected end of JSON input" ||
          StartsWith(syntax.text(), "invalid character '"));
  }

  quillrelay::DatosMail request;
  quillrelay::Error record = quillrelay::request::DecodeDatosMail(text, request);
  std::map<std::string, json::Value> members;
  quillrelay::Error map = json::DecodeMap(text, &members);

  if (syntax.failed()) {
    // Nothing is set on a syntax error.
    Check(record.text() == syntax.text() && map.text() == syntax.text());
    Check(request.Server.empty() && request.Port == 0 && request.Files.empty() && members.empty());
    return 0;
  }
  Check(record.ok() || StartsWith(record.text(), "json: cannot unmarshal "));
  Check(map.ok() || StartsWith(map.text(), "json: cannot unmarshal "));
  return 0;
}
