#include "os/this_os.h"

namespace quillrelay::os {

Os ThisOs() { return Os::kWindows; }

}  // namespace quillrelay::os
