// Cryptographically secure random bytes.
#ifndef QUILLRELAY_PLATFORM_RANDOM_H_
#define QUILLRELAY_PLATFORM_RANDOM_H_

#include <cstddef>

#include "error.h"

namespace quillrelay::platform {

Error SecureRandom(unsigned char* out, size_t size);

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_RANDOM_H_
