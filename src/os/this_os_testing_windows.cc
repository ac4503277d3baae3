/*
 * Reports Windows as this build's system, for tests expecting system wording.
 */
#include "os/this_os_testing.h"

namespace quillrelay::os::this_os_testing {

Os ThisOs() { return Os::kWindows; }

}  // namespace quillrelay::os::this_os_testing
