// The local computer's host name, without domain.
#ifndef QUILLRELAY_PLATFORM_HOST_H_
#define QUILLRELAY_PLATFORM_HOST_H_

#include <string>

#include "error.h"

namespace quillrelay::platform {

Error HostName(std::string* out);

}  // namespace quillrelay::platform

#endif  // QUILLRELAY_PLATFORM_HOST_H_
