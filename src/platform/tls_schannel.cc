#include "platform/tls.h"

namespace quillrelay::platform {

// The Schannel client is not written yet. Refusing here keeps every TLS
// path honest: a session that needs TLS fails with this text instead of
// going on in clear.
Error TlsClient(std::unique_ptr<Conn> plain, const std::string&, std::unique_ptr<Conn>* out) {
  plain->Close();
  out->reset();
  return Error::Fail("tls: not supported by this Windows build");
}

}  // namespace quillrelay::platform
