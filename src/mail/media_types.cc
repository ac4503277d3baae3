#include "mail/media_types.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"

namespace quillrelay::mail {
namespace {

// RFC 2045 section 5.1 token characters.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

constexpr std::string_view kBlanks = " \t";

// The longest token at the start of `*s`, taken off it.
std::string_view TakeToken(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && IsTokenChar((*s)[n])) ++n;
  std::string_view token = s->substr(0, n);
  s->remove_prefix(n);
  return token;
}

// What a quoted-string may hold, escaped or not: printable ASCII and the
// space. RFC 822 would let it carry controls too, and a CR or LF there
// would end the header line.
bool IsQuotedChar(char c) { return c >= 0x20 && c <= 0x7E; }

// A quoted-string at the start of `*s`, quotes included, taken off it;
// empty when there is none or it does not end.
std::string_view TakeQuotedString(std::string_view* s) {
  if (s->empty() || s->front() != '"') return {};
  for (size_t i = 1; i < s->size(); ++i) {
    char c = (*s)[i];
    if (!IsQuotedChar(c)) return {};
    if (c == '"') {
      std::string_view quoted = s->substr(0, i + 1);
      s->remove_prefix(i + 1);
      return quoted;
    }
    // A backslash takes the next character as it is, a quote too: the
    // string goes on.
    if (c == '\\' && (++i == s->size() || !IsQuotedChar((*s)[i]))) return {};
  }
  return {};
}

}  // namespace

bool ParseMediaType(std::string_view text, MediaType* out) {
  constexpr size_t kMaxText = 256;
  constexpr size_t kMaxName = 127;  // RFC 6838 section 4.2
  if (text.size() > kMaxText) return false;
  MediaType result;
  text = TrimLeft(text, kBlanks);
  std::string_view type = TakeToken(&text);
  if (type.empty() || type.size() > kMaxName || text.empty() || text.front() != '/') return false;
  // A composite type (RFC 2046 section 5) says the part is MIME structure
  // of its own: a mail reader would take the file's bytes, once decoded, as
  // parts and headers (RFC 2045 section 6.4 also forbids base64 for them).
  if (EqualsIgnoreCase(type, "multipart") || EqualsIgnoreCase(type, "message")) return false;
  text.remove_prefix(1);
  std::string_view subtype = TakeToken(&text);
  if (subtype.empty() || subtype.size() > kMaxName) return false;
  result.type = std::string(type) + "/" + std::string(subtype);
  text = TrimLeft(text, kBlanks);
  while (!text.empty()) {
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    text = TrimLeft(text, kBlanks);
    std::string_view attribute = TakeToken(&text);
    if (attribute.empty()) return false;
    text = TrimLeft(text, kBlanks);
    if (text.empty() || text.front() != '=') return false;
    text.remove_prefix(1);
    text = TrimLeft(text, kBlanks);
    std::string_view value =
        !text.empty() && text.front() == '"' ? TakeQuotedString(&text) : TakeToken(&text);
    if (value.empty()) return false;
    text = TrimLeft(text, kBlanks);
    const std::string lower = AsciiLower(attribute);
    if (lower == "name" || lower.rfind("name*", 0) == 0) return false;
    for (const auto& seen : result.parameters) {
      if (EqualsIgnoreCase(seen.first, attribute)) return false;
    }
    result.parameters.emplace_back(attribute, value);
  }
  *out = std::move(result);
  return true;
}

std::string FormatMediaType(const MediaType& media_type) {
  std::string out = media_type.type;
  for (const auto& [attribute, value] : media_type.parameters) {
    out += "; " + attribute + "=" + value;
  }
  return out;
}

MediaTypeTable::MediaTypeTable()
    : types_{
          {".avif", "image/avif"},
          {".css", "text/css; charset=utf-8"},
          {".gif", "image/gif"},
          {".htm", "text/html; charset=utf-8"},
          {".html", "text/html; charset=utf-8"},
          {".jpeg", "image/jpeg"},
          {".jpg", "image/jpeg"},
          {".js", "text/javascript; charset=utf-8"},
          {".json", "application/json"},
          {".mjs", "text/javascript; charset=utf-8"},
          {".pdf", "application/pdf"},
          {".png", "image/png"},
          {".svg", "image/svg+xml"},
          {".wasm", "application/wasm"},
          {".webp", "image/webp"},
          {".xml", "text/xml; charset=utf-8"},
      } {}

namespace {

// The value a registered entry stands for, or false when it is skipped.
bool RegisteredValue(const os::RegisteredMediaType& entry, std::string* out) {
  if (entry.extension.size() < 2 || entry.extension[0] != '.') return false;
  if (entry.extension == ".js" &&
      (entry.type == "text/plain" || entry.type == "text/plain; charset=utf-8")) {
    return false;
  }
  MediaType parsed;
  if (!ParseMediaType(entry.type, &parsed)) return false;
  bool has_charset =
      std::any_of(parsed.parameters.begin(), parsed.parameters.end(),
                  [](const auto& p) { return EqualsIgnoreCase(p.first, "charset"); });
  if (EqualsIgnoreCase(parsed.type.substr(0, 5), "text/") && !has_charset) {
    // Text without a declared charset would be read as US-ASCII
    // (RFC 2046 section 4.1.2); the files sent are taken to be UTF-8.
    parsed.type = AsciiLower(parsed.type);
    for (auto& param : parsed.parameters) param.first = AsciiLower(param.first);
    parsed.parameters.emplace_back("charset", "utf-8");
    std::sort(parsed.parameters.begin(), parsed.parameters.end());
  }
  *out = FormatMediaType(parsed);
  return true;
}

}  // namespace

void MediaTypeTable::LookUpRegisteredWith(RegisteredLookup lookup) {
  lookup_ = std::move(lookup);
  found_.clear();
}

std::string MediaTypeTable::TypeByExtension(std::string_view ext) const {
  std::string key = AsciiLower(ext);
  if (auto known = found_.find(key); known != found_.end()) return known->second;
  std::string type;
  // The last usable registered entry for the extension is the one that
  // counts.
  if (lookup_) {
    const std::vector<os::RegisteredMediaType> found = lookup_(ext);
    for (auto it = found.rbegin(); it != found.rend() && type.empty(); ++it) {
      std::string value;
      if (EqualsIgnoreCase(it->extension, ext) && RegisteredValue(*it, &value)) type = value;
    }
  }
  if (type.empty()) {
    auto it = types_.find(key);
    if (it != types_.end()) type = it->second;
  }
  found_.emplace(std::move(key), type);
  return type;
}

std::string MediaTypeTable::TypeForName(std::string_view name) const {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string type = TypeByExtension(name.substr(dot));
    if (!type.empty()) return type;
  }
  return "application/octet-stream";
}

}  // namespace quillrelay::mail
