/*
 * Reports Linux as this build's system, for tests expecting system wording.
 */
#include "os/this_os_testing.h"

namespace quillrelay::os {

Os ThisOs() { return Os::kLinux; }

}  // namespace quillrelay::os
