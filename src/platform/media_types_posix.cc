#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/media_types.h"

namespace quillrelay::platform {
namespace {

// The registered-type files are small (tens of KiB); a missing or unreadable
// one simply contributes nothing.
bool ReadSmallFile(const std::string& path, std::string* out) {
  constexpr size_t kLimit = 8 * 1024 * 1024;
  std::unique_ptr<File> file;
  if (OpenRead(path, &file).failed()) return false;
  char buffer[16384];
  for (;;) {
    size_t got = 0;
    if (file->Read(buffer, sizeof buffer, &got).failed()) return false;
    if (got == 0) return true;
    out->append(buffer, got);
    if (out->size() > kLimit) return false;
  }
}

}  // namespace

std::vector<RegisteredMediaType> RegisteredMediaTypes(std::string_view extension) {
  // A name without an extension has nothing registered; an empty filter
  // would take every entry instead.
  if (extension.size() < 2 || extension[0] != '.') return {};
  // /etc/mime.types first and the shared MIME database after it, so that
  // where both name an extension the database (what the desktop uses)
  // counts. Of the database, "globs2" carries weights; "globs" is the older
  // form of the same list.
  std::vector<RegisteredMediaType> out;
  std::string text;
  if (ReadSmallFile("/etc/mime.types", &text)) out = ParseMimeTypesFile(text, extension);
  text.clear();
  if (ReadSmallFile("/usr/share/mime/globs2", &text) ||
      (text.clear(), ReadSmallFile("/usr/share/mime/globs", &text))) {
    for (RegisteredMediaType& entry : ParseMimeGlobs(text, extension)) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace quillrelay::platform
