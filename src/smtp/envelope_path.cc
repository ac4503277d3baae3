#include "smtp/envelope_path.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"

namespace quillrelay::smtp {
namespace {

// atext (RFC 5321 4.1.2 points to RFC 5322 3.2.3), every byte of a
// non-ASCII character included (RFC 6531 3.3).
bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if (c <= ' ' || c > '~') return false;
  return std::string_view("()<>[]:;@\\,\".").find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t n;
    char32_t r = DecodeUtf8(s, &n);
    // U+FFFD of one byte is DecodeUtf8's mark for a byte starting no valid
    // sequence; a real U+FFFD takes three.
    if (r == 0xFFFD && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

Error Refuse(std::string_view why, std::string_view address) {
  return Error::Fail("smtp: " + std::string(why) + " in envelope address " + Quote(address));
}

}  // namespace

bool IsDotString(std::string_view local) {
  for (size_t i = 0; i < local.size(); ++i) {
    auto c = static_cast<unsigned char>(local[i]);
    if (IsAtext(c)) continue;
    // A dot only between two atext characters: not first, not last, and
    // not after another dot.
    if (c == '.' && i > 0 && local[i - 1] != '.' && i + 1 < local.size()) {
      continue;
    }
    return false;
  }
  return true;
}

Error EnvelopePath(std::string_view address, std::string* out) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return Refuse("no local part or domain", address);
  }
  if (!IsValidUtf8(address)) return Refuse("invalid UTF-8", address);
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  // The domain goes out as it is, so it must hold nothing that could end
  // the path: the parser gives a dot-atom, and the path takes no other.
  if (!IsDotString(domain)) return Refuse("malformed domain", address);

  std::string path;
  if (IsDotString(local)) {
    path = local;
  } else {
    // Quoted-string (RFC 5321 4.1.2): qtextSMTP is %d32-33 / %d35-91 /
    // %d93-126 (and UTF-8 under RFC 6531), quoted-pairSMTP a backslash and
    // one of %d32-126. A tab, CR, LF, NUL or other control has no form at
    // all there, quoted or not.
    path = "\"";
    for (char ch : local) {
      auto c = static_cast<unsigned char>(ch);
      if (c < ' ' || c == 0x7F) {
        return Refuse("control character in local part", address);
      }
      if (c == '"' || c == '\\') path.push_back('\\');
      path.push_back(ch);
    }
    path.push_back('"');
  }
  path.push_back('@');
  path.append(domain);
  *out = std::move(path);
  return Error();
}

}  // namespace quillrelay::smtp
