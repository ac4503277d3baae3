#include "os/system_error.h"

#include <string.h>

#include <string>

#include "base/ascii.h"

namespace quillrelay::os {

std::string SystemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  std::string out = text ? text : "unknown error";
  // Descriptions read as the tail of a sentence ("open x: is a directory").
  if (!out.empty()) {
    out[0] = AsciiLowerChar(out[0]);
  }
  return out;
}

}  // namespace quillrelay::os
