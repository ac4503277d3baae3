// Readers of the text formats behind RegisteredMediaTypes(); no system calls
// here, so every platform can build and test them.
#include "os/registered_media_types.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"

namespace quillrelay::os {
namespace {

// A CR counts as a blank: files edited on Windows end their lines in CR LF.
constexpr std::string_view kBlanks = " \t\r";

// Calls `line` for every line of `text`, without its line end.
template <typename F>
void ForEachLine(std::string_view text, F line) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// ForEachLine for the lines that hold `needle`, letter case ignored (every
// line when it is empty). The needle is looked for in the whole text, so the
// many lines without it are skipped at search speed, not taken one by one.
template <typename F>
void ForEachLineWith(std::string_view text, std::string_view needle, F line) {
  if (needle.empty()) {
    ForEachLine(text, line);
    return;
  }
  size_t from = 0;
  for (;;) {
    const size_t hit = FindIgnoreCase(text, needle, from);
    if (hit == std::string_view::npos) return;
    const size_t newline_before = hit == 0 ? std::string_view::npos : text.rfind('\n', hit - 1);
    const size_t begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
    const size_t end = text.find('\n', hit);
    line(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) return;
    from = end + 1;
  }
}

std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t colon = s.find(':');
    fields.push_back(s.substr(0, colon));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return fields;
}

// "*.ext" with no further wildcard, and no second dot: the extension of a
// name is taken from its last ".", so "*.tar.gz" could never be looked up.
bool SimpleExtension(std::string_view pattern, std::string_view* ext) {
  if (pattern.size() < 3 || pattern.substr(0, 2) != "*.") return false;
  std::string_view rest = pattern.substr(2);
  if (rest.find_first_of("*?[]\\.") != std::string_view::npos) return false;
  *ext = pattern.substr(1);
  return true;
}

}  // namespace

std::vector<RegisteredMediaType> ParseMimeGlobs(std::string_view text, std::string_view only) {
  struct Glob {
    std::string_view type;
    std::string_view extension;
  };
  std::vector<Glob> globs;
  // A line for the extension wanted holds "*.ext" somewhere.
  ForEachLineWith(text, only, [&](std::string_view line) {
    line = Trim(line, kBlanks);
    if (line.empty() || line.front() == '#') return;
    std::vector<std::string_view> f = SplitColons(line);
    // globs2 lines start with a numeric weight; globs lines with the type.
    bool weighted = !f.empty() && !f[0].empty() &&
                    f[0].find_first_not_of("0123456789") == std::string_view::npos;
    size_t at = weighted ? 1 : 0;
    if (f.size() < at + 2) return;
    if (weighted && f.size() > 3) {
      // Flags are a comma-separated list in the fourth field.
      std::string_view flags = f[3];
      while (!flags.empty()) {
        size_t comma = flags.find(',');
        if (flags.substr(0, comma) == "cs") return;
        if (comma == std::string_view::npos) break;
        flags.remove_prefix(comma + 1);
      }
    }
    std::string_view ext;
    if (f[at].empty() || !SimpleExtension(f[at + 1], &ext)) return;
    if (!only.empty() && !EqualsIgnoreCase(ext, only)) return;
    globs.push_back({f[at], ext});
  });

  std::vector<RegisteredMediaType> out;
  std::unordered_set<std::string> seen;
  // Two passes: lower-case patterns first, then the others fill only the
  // extensions still free.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Glob& g : globs) {
      std::string key = AsciiLower(g.extension);
      bool lower = key == g.extension;
      if (lower != (pass == 0)) continue;
      if (!seen.insert(key).second) continue;
      out.push_back({key, std::string(g.type)});
    }
  }
  return out;
}

std::vector<RegisteredMediaType> ParseMimeTypesFile(std::string_view text, std::string_view only) {
  // Extensions are listed without their ".".
  const std::string_view word = only.empty() ? only : only.substr(1);
  std::vector<RegisteredMediaType> out;
  ForEachLineWith(text, word, [&](std::string_view line) {
    if (size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::vector<std::string_view> words;
    while (true) {
      line = TrimLeft(line, kBlanks);
      if (line.empty()) break;
      const size_t end = std::min(line.find_first_of(kBlanks), line.size());
      words.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    if (words.size() < 2 || words[0].find('/') == std::string_view::npos) return;
    for (size_t i = 1; i < words.size(); ++i) {
      if (!only.empty() && !EqualsIgnoreCase(words[i], word)) continue;
      // Appended rather than '"." + text': GCC 12 at -O3 mistakes the latter
      // for an overlapping copy (-Wrestrict).
      std::string extension = ".";
      extension += AsciiLower(words[i]);
      out.push_back({std::move(extension), std::string(words[0])});
    }
  });
  return out;
}

void LinesWith::KeepIfHolds(std::string_view line) {
  if (word_.empty() || FindIgnoreCase(line, word_) != std::string_view::npos) kept_.append(line);
}

void LinesWith::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t first_end = piece.find('\n');
    if (first_end == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    if (!partial_.empty()) {
      partial_.append(piece.substr(0, first_end + 1));
      KeepIfHolds(partial_);
      partial_.clear();
      piece.remove_prefix(first_end + 1);
      continue;
    }
    // The whole lines of the piece are searched at once, as the readers do.
    const size_t whole = piece.rfind('\n') + 1;
    ForEachLineWith(piece.substr(0, whole), word_, [&](std::string_view line) {
      kept_.append(line);
      kept_.push_back('\n');
    });
    piece.remove_prefix(whole);
  }
}

std::string LinesWith::Finish() {
  if (!partial_.empty()) KeepIfHolds(partial_);
  partial_.clear();
  return std::move(kept_);
}

}  // namespace quillrelay::os
