// The local computer's host name, without domain.
#ifndef QUILLRELAY_OS_HOST_NAME_H_
#define QUILLRELAY_OS_HOST_NAME_H_

#include <string>

#include "base/error.h"

namespace quillrelay::os {

Error HostName(std::string* out);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_HOST_NAME_H_
