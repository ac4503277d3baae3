#include "os/random.h"

#include <cstdio>

#include "os/win32_windows.h"

// After windows.h, whose types it uses.
#include <bcrypt.h>

namespace quillrelay::os {

Error SecureRandom(unsigned char* out, size_t size) {
  // BCRYPT_USE_SYSTEM_PREFERRED_RNG: the system's own generator, with no
  // algorithm handle to open and close.
  constexpr size_t kMaxChunk = 1u << 30;  // the length is a ULONG
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(size > kMaxChunk ? kMaxChunk : size);
    NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      // An NTSTATUS, not a Win32 code: FormatMessageW has no text for it.
      char text[64];
      std::snprintf(text, sizeof text, "random: BCryptGenRandom failed (status 0x%08lX)",
                    static_cast<unsigned long>(status));
      return Error::Fail(text);
    }
    out += chunk;
    size -= chunk;
  }
  return Error();
}

}  // namespace quillrelay::os
