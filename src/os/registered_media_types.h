// Media types that the operating system registers for file-name extensions.
// On Linux: the shared MIME database's glob file and /etc/mime.types; on
// Windows: the "Content Type" values under the registry's classes root.
#ifndef QUILLRELAY_OS_REGISTERED_MEDIA_TYPES_H_
#define QUILLRELAY_OS_REGISTERED_MEDIA_TYPES_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillrelay::os {

struct RegisteredMediaType {
  std::string extension;  // with its leading ".", as registered
  // As registered, parameters included, and not checked: any program of
  // the user can register one, so it may hold any byte, NUL, CR and LF
  // included; the caller decides whether it is a media type.
  std::string type;
};

// The types registered for one file-name extension ("." included, letter
// case ignored), lowest precedence first: where the extension is registered
// twice the later entry is the one that counts. Only that extension is
// looked up: a run asks for the type of an attachment or two, while the
// system registers thousands. Sources that are missing or unreadable
// contribute nothing; this never fails.
std::vector<RegisteredMediaType> RegisteredMediaTypes(std::string_view extension);

// The readers of the two Linux formats, pure text in, for the POSIX file and
// for tests. Extensions come out in lower case. With `only` ("." included,
// letter case ignored), entries for every other extension are left out, and
// lines that cannot name it are not taken apart at all.
//
// Shared MIME database "globs2" ("weight:type:pattern[:flags]") or "globs"
// ("type:pattern"): only simple "*.ext" patterns are taken; case-sensitive
// ones (flag "cs") are skipped, since lookups ignore case. One entry per
// extension: the first line wins (the file lists higher weights first), and
// a pattern written in lower case wins over one that differs only in case
// ("*.c" C source over "*.C" C++ source).
std::vector<RegisteredMediaType> ParseMimeGlobs(std::string_view text, std::string_view only = {});

// mime.types: "type ext1 ext2 ..." per line, "#" comments; file order, so a
// later line for the same extension counts.
std::vector<RegisteredMediaType> ParseMimeTypesFile(std::string_view text,
                                                    std::string_view only = {});

// Of a text fed in pieces, the lines that hold `word` (letter case ignored),
// in order, each with its line end. Given the extension without its ".",
// what either reader above takes from these lines for that extension is what
// it takes from the whole text, so the files are read a piece at a time and
// never held: they are over a hundred KiB, and a run wants one line or two.
class LinesWith {
 public:
  explicit LinesWith(std::string_view word) : word_(word) {}

  void Feed(std::string_view piece);

  // The lines kept, the last one too when the text does not end in a line end.
  std::string Finish();

 private:
  void KeepIfHolds(std::string_view line);

  std::string word_;
  std::string partial_;  // the start of a line that a later piece ends
  std::string kept_;
};

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_REGISTERED_MEDIA_TYPES_H_
