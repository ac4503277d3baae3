// Media types of attachments, by the extension of the attachment's name.
#ifndef QUILLRELAY_MAIL_MEDIA_TYPES_H_
#define QUILLRELAY_MAIL_MEDIA_TYPES_H_

#include <functional>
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

  // What the operating system registers for one extension, asked once for
  // each extension, letter case ignored (as platform::RegisteredMediaTypes
  // answers it): the entries come
  // in order, a later one replacing an earlier one, and any of them counts
  // over the built-in entry. Skipped: entries for another extension, without
  // a leading "." or shorter than two characters, types that do not parse,
  // and ".js" registered as plain text (a common registry mistake that would
  // send scripts as text/plain). A text/ type without a charset parameter
  // gets charset=utf-8.
  using RegisteredLookup =
      std::function<std::vector<platform::RegisteredMediaType>(std::string_view extension)>;
  void LookUpRegisteredWith(RegisteredLookup lookup);

  // The type for extension `ext` ("." included), letter case ignored; empty
  // when the table has none.
  std::string TypeByExtension(std::string_view ext) const;

  // The type for a file name: its extension runs from the last "." to the
  // end; none found, or no ".", gives "application/octet-stream".
  std::string TypeForName(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::string> types_;  // built in; key in lower case
  RegisteredLookup lookup_;
  // What lookups found, by extension in lower case: the attachments of one
  // message often share an extension.
  mutable std::unordered_map<std::string, std::string> found_;
};

}  // namespace quillrelay::mail

#endif  // QUILLRELAY_MAIL_MEDIA_TYPES_H_
