// Media types of attachments, by the extension of the attachment's name.
#ifndef QUILLRELAY_MAIL_MEDIA_TYPES_H_
#define QUILLRELAY_MAIL_MEDIA_TYPES_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/registered_media_types.h"

namespace quillrelay::mail {

// A media type as written in a Content-Type header: "type/subtype", then
// each parameter as attribute and value, both as written (a quoted-string
// value keeps its quotes and backslashes).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Reads a media type that the operating system registers, whose text ends up
// inside a part header of the message; false when it is refused. Accepted
// (RFC 2045 section 5.1): type "/" subtype, both tokens of at most 127
// characters (RFC 6838 section 4.2), then any number of ";" attribute "="
// value, the attribute a token and the value a token or a quoted-string;
// blanks (space, tab) may stand at either end and around ";" and "=". A
// quoted-string holds printable ASCII and spaces, a backslash taking the
// next such character as it is. Refused: any other byte anywhere (CR, LF,
// NUL, DEL, the other controls, bytes of 0x80 and above, a tab inside a
// quoted-string), an empty parameter (";;" or a ";" at the end), a value
// missing or unterminated, an attribute given twice (letter case ignored),
// an attribute "name" or "name*..." (the writer adds the part's own name;
// a second one would let the registered type choose the name a mail reader
// shows), a composite type ("multipart/..." or "message/...", letter case
// ignored: the file would be read as MIME structure), and a text longer
// than 256 characters (part headers are not folded, and a line must stay
// within RFC 5322's 998).
bool ParseMediaType(std::string_view text, MediaType* out);

// "type/subtype; attribute=value; ..." with the parts as held.
std::string FormatMediaType(const MediaType& media_type);

class MediaTypeTable {
 public:
  // The built-in entries: .avif .css .gif .htm .html .jpeg .jpg .js .json
  // .mjs .pdf .png .svg .wasm .webp .xml.
  MediaTypeTable();

  // What the operating system registers for one extension, asked once for
  // each extension, letter case ignored (as os::RegisteredMediaTypes
  // answers it): the entries come
  // in order, a later one replacing an earlier one, and any of them counts
  // over the built-in entry. Skipped: entries for another extension, without
  // a leading "." or shorter than two characters, types that ParseMediaType
  // refuses (any program the user runs can register one, so a type must not
  // be able to add header lines or end the part's headers), and ".js"
  // registered as plain text (a common registry mistake that would send
  // scripts as text/plain). An accepted type is written with single "; "
  // between its parts; a text/ type without a charset parameter gets
  // charset=utf-8.
  using RegisteredLookup =
      std::function<std::vector<os::RegisteredMediaType>(std::string_view extension)>;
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
