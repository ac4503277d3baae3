// Cryptographically secure random bytes.
#ifndef QUILLRELAY_OS_RANDOM_H_
#define QUILLRELAY_OS_RANDOM_H_

#include <cstddef>

#include "base/error.h"

namespace quillrelay::os {

Error SecureRandom(unsigned char* out, size_t size);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_RANDOM_H_
