#include "os/this_os_testing.h"

namespace quillrelay::os {

Os ThisOs() { return Os::kWindows; }

}  // namespace quillrelay::os
