#include "mail/attachment.h"

#include "base/ascii.h"
#include "codec/encoded_word.h"

namespace quillrelay::mail {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the volume prefix: "C:" or "\\server\share" (either separator).
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) return 2;
  if (path.size() >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
      !IsSeparator(path[2])) {
    size_t server_end = 3;
    while (server_end < path.size() && !IsSeparator(path[server_end]))
      ++server_end;
    if (server_end + 1 >= path.size() || IsSeparator(path[server_end + 1])) {
      return 0;  // no share name: not a network-share path
    }
    size_t share_end = server_end + 1;
    while (share_end < path.size() && !IsSeparator(path[share_end]))
      ++share_end;
    return share_end;
  }
  return 0;
}

}  // namespace

std::string AttachmentName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeLength(path));
  size_t last = path.find_last_of("/\\");
  if (last != std::string_view::npos) path.remove_prefix(last + 1);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string WrittenAttachmentName(std::string_view name) {
  std::string safe(name);
  for (char& ch : safe) {
    auto c = static_cast<unsigned char>(ch);
    // Characters that file systems or mail readers take as path syntax or
    // that would end the quoted parameter value early.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '\\' || c == '|') {
      ch = '_';
    }
  }
  return codec::EncodeHeaderText(codec::WordEncoding::kQ, "UTF-8", safe);
}

std::string AttachmentPartHeaders(std::string_view name,
                                  const MediaTypeTable& types) {
  std::string written = WrittenAttachmentName(name);
  std::string out;
  out += "Content-Disposition: attachment; filename=\"" + written + "\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "Content-Type: " + types.TypeForName(name) + "; name=\"" + written +
         "\"\r\n";
  out += "\r\n";
  return out;
}

}  // namespace quillrelay::mail
