// Feeds arbitrary bytes to the Base64 line encoder: the vector code the
// CPU runs gives exactly the bytes of the plain reference, into a buffer
// apart and in place (the input at the end of the buffer its lines fill),
// and the size Base64LinesSize promises.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/base64_stream.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!quillrelay::codec::Base64LinesVectorized()) {
    std::fprintf(stderr,
                 "base64_lines_fuzz: this CPU runs the plain encoder only; "
                 "the comparison is of the plain encoder with itself\n");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillrelay::codec::Base64LinesSize;
  using quillrelay::codec::EncodeBase64Lines;
  using quillrelay::codec::EncodeBase64LinesScalar;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t want_size = Base64LinesSize(size);

  std::string reference(want_size, '\0');
  Check(EncodeBase64LinesScalar(in, reference.data()) == want_size);

  std::string fast(want_size, '\0');
  Check(EncodeBase64Lines(in, fast.data()) == want_size);
  Check(fast == reference);

  // In place, both ways: the input copied to the end of the buffer.
  for (bool vectors : {true, false}) {
    std::string buffer(want_size, '\0');
    if (size > 0) std::memcpy(buffer.data() + want_size - size, data, size);
    std::string_view tail = std::string_view(buffer).substr(want_size - size);
    size_t n = vectors ? EncodeBase64Lines(tail, buffer.data())
                       : EncodeBase64LinesScalar(tail, buffer.data());
    Check(n == want_size);
    Check(buffer == reference);
  }
  return 0;
}
