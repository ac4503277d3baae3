// Attachments: the name taken from the path, and the part headers written
// for it.
#ifndef QUILLRELAY_MAIL_ATTACHMENT_H_
#define QUILLRELAY_MAIL_ATTACHMENT_H_

#include <string>
#include <string_view>

#include "mail/media_types.h"

namespace quillrelay::mail {

struct Attachment {
  std::string name;  // last element of the path
  std::string path;  // opened and read only when the message is written
};

// The last element of `path`, where both "/" and "\" separate elements:
// trailing separators are ignored and a drive ("C:") or network-share
// ("\\server\share") prefix is removed first. A path of separators only
// gives "\"; an empty path gives ".".
std::string AttachmentName(std::string_view path);

// The name as the part headers carry it: control bytes, 0x7F and
// " / : < > ? \ | replaced by "_", then RFC 2047 Q words labelled "UTF-8"
// when it holds anything outside printable ASCII.
std::string WrittenAttachmentName(std::string_view name);

// The attachment's part headers in ascending order of their names,
// Content-Disposition, Content-Transfer-Encoding, Content-Type, each on one
// unfolded line ending with CR LF, and the empty line that ends them. When
// the written name would make the Content-Disposition or the Content-Type
// line longer than 998 octets, both carry the name instead as RFC 2231
// continuations, "filename*0*=utf-8''..." and "name*0*=utf-8''...", each
// section on a line of its own of at most 78 octets: the name with the
// same bytes replaced, percent-encoded, no character divided.
std::string AttachmentPartHeaders(std::string_view name, const MediaTypeTable& types);

}  // namespace quillrelay::mail

#endif  // QUILLRELAY_MAIL_ATTACHMENT_H_
