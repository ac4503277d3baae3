/*
 * Reports Linux as the system for builds that compile this file.
 */
#include "platform/os.h"

namespace quillrelay::platform {

Os ThisOs() { return Os::kLinux; }

}  // namespace quillrelay::platform
