#include <memory>
#include <utility>

#include "os/file.h"
#include "os/registered_media_types.h"

namespace quillrelay::os {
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

// /etc/mime.types first and the shared MIME database after it, so that
// where both name an extension the database (what the desktop uses) counts.
// Of the database, "globs2" carries weights; "globs" is the older form of
// the same list. Read at the first lookup and kept for the run: a message
// with several attachments asks once for each.
struct RegisteredFiles {
  std::string mime_types;  // empty when missing or unreadable
  std::string globs;
};

const RegisteredFiles& Files() {
  static const RegisteredFiles kFiles = [] {
    RegisteredFiles files;
    if (!ReadSmallFile("/etc/mime.types", &files.mime_types)) files.mime_types.clear();
    if (!ReadSmallFile("/usr/share/mime/globs2", &files.globs)) {
      files.globs.clear();
      if (!ReadSmallFile("/usr/share/mime/globs", &files.globs)) files.globs.clear();
    }
    return files;
  }();
  return kFiles;
}

}  // namespace

std::vector<RegisteredMediaType> RegisteredMediaTypes(std::string_view extension) {
  // A name without an extension has nothing registered; an empty filter
  // would take every entry instead.
  if (extension.size() < 2 || extension[0] != '.') return {};
  const RegisteredFiles& files = Files();
  std::vector<RegisteredMediaType> out = ParseMimeTypesFile(files.mime_types, extension);
  for (RegisteredMediaType& entry : ParseMimeGlobs(files.globs, extension)) {
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quillrelay::os
