#include "mail/attachment.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "codec/encoded_word.h"
#include "codec/percent.h"
#include "mail/header_format.h"

namespace quillrelay::mail {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the volume prefix: "C:" or "\\server\share" (either separator).
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) return 2;
  if (path.size() >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
    size_t server_end = 3;
    while (server_end < path.size() && !IsSeparator(path[server_end])) ++server_end;
    if (server_end + 1 >= path.size() || IsSeparator(path[server_end + 1])) {
      return 0;  // no share name: not a network-share path
    }
    size_t share_end = server_end + 1;
    while (share_end < path.size() && !IsSeparator(path[share_end])) ++share_end;
    return share_end;
  }
  return 0;
}

// The name with every byte that file systems or mail readers take as path
// syntax, or that would end the quoted parameter value early, made "_".
std::string SafeName(std::string_view name) {
  std::string safe(name);
  for (char& ch : safe) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '\\' || c == '|') {
      ch = '_';
    }
  }
  return safe;
}

// Longest line a continued parameter takes: RFC 5322 2.1.1 asks for 78.
constexpr size_t kContinuationLine = 78;

// `param` as RFC 2231 section 3 and 4 continuations of an extended value,
// one per line: ";" CR LF " name*0*=utf-8''..." ";" CR LF " name*1*=...".
// The value is percent-encoded byte by byte (codec::PercentEncode keeps
// only letters, digits and "-._~", all attribute-chars), and a character's
// bytes never straddle two sections: some readers decode each section on
// its own.
std::string ContinuedParameter(std::string_view param, std::string_view value) {
  std::string out;
  std::string section;
  size_t number = 0;
  auto head = [&] {
    std::string h = " " + std::string(param) + "*" + std::to_string(number) + "*=";
    if (number == 0) h += "utf-8''";
    return h;
  };
  auto close = [&] {
    out += ";\r\n" + head() + section;
    section.clear();
    ++number;
  };
  while (!value.empty()) {
    size_t n;
    DecodeUtf8(value, &n);
    if (n == 0) n = 1;
    std::string encoded = codec::PercentEncode(value.substr(0, n));
    value.remove_prefix(n);
    // Room for the section's head and the ";" that may follow it.
    if (!section.empty() &&
        head().size() + section.size() + encoded.size() + 1 > kContinuationLine) {
      close();
    }
    section += encoded;
  }
  close();
  return out;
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
  return codec::EncodeHeaderText(codec::WordEncoding::kQ, "UTF-8", SafeName(name));
}

std::string AttachmentPartHeaders(std::string_view name, const MediaTypeTable& types) {
  const std::string type = types.TypeForName(name);
  const std::string written = WrittenAttachmentName(name);
  std::string disposition = "Content-Disposition: attachment; filename=\"" + written + "\"";
  std::string content_type = "Content-Type: " + type + "; name=\"" + written + "\"";
  // A name too long for either line goes out in RFC 2231 continuations, in
  // both headers alike. Encoded words inside a quoted string are outside
  // the standard (RFC 2047 section 5), and some readers leave them as they
  // are there (mutt does by default); continuations are the standard way
  // to carry a long value, and readers join them back.
  if (disposition.size() > kMaxLineLength || content_type.size() > kMaxLineLength) {
    const std::string safe = SafeName(name);
    disposition = "Content-Disposition: attachment" + ContinuedParameter("filename", safe);
    content_type = "Content-Type: " + type + ContinuedParameter("name", safe);
  }
  std::string out;
  out += disposition + "\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += content_type + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace quillrelay::mail
