/*
 * Fills the buffer from the kernel's getrandom, calling it again until every requested byte is
 * written.
 */
#include "os/random.h"

#include <errno.h>
#include <sys/random.h>

#include "os/system_error.h"

namespace quillrelay::os {

Error SecureRandom(unsigned char* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Fail("random: " + SystemErrorText(errno));
    }
    // A short read advances past the bytes received, so the next call asks only for the rest.
    out += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace quillrelay::os
