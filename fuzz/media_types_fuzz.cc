// Feeds a registered-type file, as /etc/mime.types or the shared MIME
// database's globs2 could hold it (any program the user runs can write
// such entries), to both readers. Input: one byte, the size of the pieces
// (1 to 256) the file is read in; an extension up to the first line feed
// ("." put in front when missing); then the file's text.
//
// Invariants:
// - What the readers take from the lines LinesWith keeps, however the text
//   is cut into pieces, is exactly what they take from the whole text.
// - Every entry is for the extension asked, in lower case.
// - What the message writer makes of the entries (MediaTypeTable) is empty
//   or a type that cannot break out of its header: printable ASCII only,
//   never composite, no longer than an accepted entry written out, and
//   read back (where short enough to be read) as itself.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "fuzz_check.h"
#include "mail/media_types.h"
#include "os/registered_media_types.h"

namespace {

using quillrelay::os::RegisteredMediaType;

bool Same(const std::vector<RegisteredMediaType>& a, const std::vector<RegisteredMediaType>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].extension != b[i].extension || a[i].type != b[i].type) return false;
  }
  return true;
}

std::string Kept(std::string_view text, std::string_view word, size_t piece) {
  quillrelay::os::LinesWith lines(word);
  for (size_t at = 0; at < text.size(); at += piece) lines.Feed(text.substr(at, piece));
  return lines.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillrelay::AsciiLower;
  using quillrelay::EqualsIgnoreCase;
  if (size < 1) return 0;
  const size_t piece = size_t{data[0]} + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t newline = rest.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string extension(rest.substr(0, newline));
  if (extension.empty() || extension[0] != '.') extension.insert(0, ".");
  if (extension.size() < 2) return 0;
  const std::string_view text = rest.substr(newline + 1);
  const std::string_view word = std::string_view(extension).substr(1);

  const std::string kept = Kept(text, word, piece);
  std::vector<RegisteredMediaType> all;
  for (auto* parse : {&quillrelay::os::ParseMimeTypesFile, &quillrelay::os::ParseMimeGlobs}) {
    const std::vector<RegisteredMediaType> whole = parse(text, extension);
    Check(Same(parse(kept, extension), whole));
    for (const RegisteredMediaType& entry : whole) {
      Check(EqualsIgnoreCase(entry.extension, extension));
      Check(entry.extension == AsciiLower(entry.extension));
      all.push_back(entry);
    }
  }

  quillrelay::mail::MediaTypeTable table;
  table.LookUpRegisteredWith([&](std::string_view) { return all; });
  const std::string type = table.TypeByExtension(extension);
  if (type.empty()) return 0;
  // Written out again, an accepted entry (at most 256 characters) gains a
  // space after each ";" and, when it is text/ without one, a charset.
  size_t longest = 0;
  for (const RegisteredMediaType& entry : all) {
    size_t semicolons = 0;
    for (char c : entry.type) semicolons += c == ';';
    longest = std::max(longest, std::min<size_t>(entry.type.size(), 256) + semicolons);
  }
  // Or, no entry accepted, the writer's own type for the extension.
  const std::string built_in = quillrelay::mail::MediaTypeTable().TypeByExtension(extension);
  Check(type == built_in || type.size() <= longest + std::string_view("; charset=utf-8").size());
  for (char c : type) Check(c >= 0x20 && c < 0x7F);
  Check(!StartsWith(AsciiLower(type), "multipart/") && !StartsWith(AsciiLower(type), "message/"));
  // The written form reads back as itself.
  quillrelay::mail::MediaType again;
  if (type.size() <= 256) {
    Check(quillrelay::mail::ParseMediaType(type, &again));
    Check(quillrelay::mail::FormatMediaType(again) == type);
  }
  return 0;
}
