// Media types of attachments, by the extension of the attachment's name.
#ifndef QUILLRELAY_MAIL_MEDIA_TYPES_H_
#define QUILLRELAY_MAIL_MEDIA_TYPES_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/media_types.h"

namespace quillrelay::mail {

class MediaTypeTable {
 public:
  // The built-in entries: .avif .css .gif .htm .html .jpeg .jpg .js .json
  // .mjs .pdf .png .svg .wasm .webp .xml.
  MediaTypeTable();

  // Adds what the operating system registers, in order, each entry
  // replacing the one for its extension. Skipped: extensions without a
  // leading "." or shorter than two characters, types that do not parse, and
  // ".js" registered as plain text (a common registry mistake that would
  // send scripts as text/plain). A text/ type without a charset parameter
  // gets charset=utf-8.
  void AddRegistered(std::vector<platform::RegisteredMediaType> entries);

  // The type for extension `ext` ("." included), letter case ignored; empty
  // when the table has none.
  std::string TypeByExtension(std::string_view ext) const;

  // The type for a file name: its extension runs from the last "." to the
  // end; none found, or no ".", gives "application/octet-stream".
  std::string TypeForName(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::string> types_;  // built in; key in lower case
  std::vector<platform::RegisteredMediaType> registered_;  // in order, as given
};

}  // namespace quillrelay::mail

#endif  // QUILLRELAY_MAIL_MEDIA_TYPES_H_
