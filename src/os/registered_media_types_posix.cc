#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/registered_media_types.h"

namespace quillrelay::os {
namespace {

// The lines of a registered-type file that can name `word`, or false when
// the file is missing, unreadable or not the small file it should be; such
// a file simply contributes nothing.
bool ReadLinesWith(const std::string& path, std::string_view word, std::string* out) {
  constexpr size_t kLimit = 8 * 1024 * 1024;
  std::unique_ptr<File> file;
  if (OpenRead(path, &file).failed()) return false;
  LinesWith lines(word);
  char buffer[16384];
  size_t total = 0;
  for (;;) {
    size_t got = 0;
    if (file->Read(buffer, sizeof buffer, &got).failed()) return false;
    if (got == 0) break;
    total += got;
    if (total > kLimit) return false;
    lines.Feed(std::string_view(buffer, got));
  }
  *out = lines.Finish();
  return true;
}

}  // namespace

// /etc/mime.types first and the shared MIME database after it, so that
// where both name an extension the database (what the desktop uses) counts.
// Of the database, "globs2" carries weights; "globs" is the older form of
// the same list. The files are read again for each extension asked: the
// caller asks once for each, and holding them would cost more memory than
// the rest of a run's data.
std::vector<RegisteredMediaType> RegisteredMediaTypes(std::string_view extension) {
  // A name without an extension has nothing registered; an empty filter
  // would take every entry instead.
  if (extension.size() < 2 || extension[0] != '.') return {};
  const std::string_view word = extension.substr(1);
  std::string mime_types;
  std::string globs;
  if (!ReadLinesWith("/etc/mime.types", word, &mime_types)) mime_types.clear();
  if (!ReadLinesWith("/usr/share/mime/globs2", word, &globs)) {
    globs.clear();
    if (!ReadLinesWith("/usr/share/mime/globs", word, &globs)) globs.clear();
  }
  std::vector<RegisteredMediaType> out = ParseMimeTypesFile(mime_types, extension);
  for (RegisteredMediaType& entry : ParseMimeGlobs(globs, extension)) {
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quillrelay::os
