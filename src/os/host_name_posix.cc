#include "os/host_name.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "os/system_error.h"

namespace quillrelay::os {

Error HostName(std::string* out) {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return Error::Fail(SystemErrorText(errno));
  }
  std::string host(name);
  // The DNS host name only; a configured domain is not part of it.
  if (size_t dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  *out = UsableHostName(host);
  return Error();
}

}  // namespace quillrelay::os
