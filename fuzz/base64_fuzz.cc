// Feeds arbitrary text to the Base64 decoder: no crash, no sanitizer report,
// failures name an offset inside the text, and encoding round-trips.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillrelay::codec::Base64Decode;
  using quillrelay::codec::Base64Encode;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string bytes;
  quillrelay::Error err = Base64Decode(text, &bytes);
  if (err.ok()) {
    Check(bytes.size() <= size / 4 * 3);
    // Decoded bytes encode to the canonical form of the input, which decodes
    // to the same bytes.
    std::string again;
    Check(Base64Decode(Base64Encode(bytes), &again).ok() && again == bytes);
  } else {
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    const std::string& msg = err.text();
    Check(msg.compare(0, kPrefix.size(), kPrefix) == 0);
    Check(bytes.empty());
    Check(std::strtoull(msg.c_str() + kPrefix.size(), nullptr, 10) <= size);
  }

  std::string back;
  Check(Base64Decode(Base64Encode(text), &back).ok() && back == text);
  return 0;
}
