#include "mail/media_types.h"

#include <algorithm>
#include <utility>

#include "ascii.h"

namespace quillrelay::mail {
namespace {

// RFC 2045 section 5.1 token characters.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) ==
         std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Reads "type/subtype; name=value; ..." into its lower-cased type and its
// parameters (names lower-cased, values as written); false when malformed.
bool ParseMediaType(std::string_view text, std::string* type,
                    std::vector<std::pair<std::string, std::string>>* params) {
  size_t semi = text.find(';');
  std::string_view full = TrimBlanks(text.substr(0, semi));
  size_t slash = full.find('/');
  if (slash == std::string_view::npos || !IsToken(full.substr(0, slash)) ||
      !IsToken(full.substr(slash + 1))) {
    return false;
  }
  *type = AsciiLower(full);
  while (semi != std::string_view::npos) {
    text.remove_prefix(semi + 1);
    semi = text.find(';');
    std::string_view param = TrimBlanks(text.substr(0, semi));
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = TrimBlanks(param.substr(0, eq));
    std::string_view value = TrimBlanks(param.substr(eq + 1));
    if (!IsToken(name) || value.empty()) return false;
    params->emplace_back(AsciiLower(name), std::string(value));
  }
  return true;
}

}  // namespace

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
bool RegisteredValue(const platform::RegisteredMediaType& entry, std::string* out) {
  if (entry.extension.size() < 2 || entry.extension[0] != '.') return false;
  if (entry.extension == ".js" &&
      (entry.type == "text/plain" || entry.type == "text/plain; charset=utf-8")) {
    return false;
  }
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseMediaType(entry.type, &type, &params)) return false;
  *out = entry.type;
  bool has_charset = std::any_of(params.begin(), params.end(),
                                 [](const auto& p) { return p.first == "charset"; });
  if (type.rfind("text/", 0) == 0 && !has_charset) {
    // Text without a declared charset would be read as US-ASCII
    // (RFC 2046 section 4.1.2); the files sent are taken to be UTF-8.
    params.emplace_back("charset", "utf-8");
    std::sort(params.begin(), params.end());
    *out = type;
    for (const auto& [name, param_value] : params) {
      *out += "; " + name + "=" + param_value;
    }
  }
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
    const std::vector<platform::RegisteredMediaType> found = lookup_(ext);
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
