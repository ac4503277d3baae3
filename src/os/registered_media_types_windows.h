// The registry reader behind RegisteredMediaTypes on Windows, with its
// class roots as parameters so that tests can hand it keys of their own.
#ifndef QUILLRELAY_OS_REGISTERED_MEDIA_TYPES_WINDOWS_H_
#define QUILLRELAY_OS_REGISTERED_MEDIA_TYPES_WINDOWS_H_

#include <string_view>
#include <vector>

#include "os/registered_media_types.h"
#include "os/win32_windows.h"

namespace quillrelay::os {

// The "Content Type" value of the `extension` subkey of `machine_classes`,
// then of `user_classes` (either may be null), so that a user's type comes
// later and counts over the machine's, as HKEY_CLASSES_ROOT shows them.
std::vector<RegisteredMediaType> RegisteredMediaTypesFrom(HKEY machine_classes, HKEY user_classes,
                                                          std::string_view extension);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_REGISTERED_MEDIA_TYPES_WINDOWS_H_
