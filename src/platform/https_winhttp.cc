#include "platform/https.h"

namespace quillrelay::platform {

// The WinHTTP client is not written yet; the token step fails with this
// text rather than pretending to have asked the service.
Error HttpsGet(const std::string& url, const HttpsSettings&, HttpsReply*) {
  return Error::Fail("Get " + Quote(url) + ": HTTPS is not supported by this Windows build");
}

}  // namespace quillrelay::platform
