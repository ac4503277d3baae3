#include "os/command_line.h"

namespace quillrelay::os {
namespace {

template <typename Char>
bool IsBlank(Char c) {
  return c == Char(' ') || c == Char('\t');
}

// Index just past the argument starting at `i`.
template <typename Char>
size_t ArgumentEnd(std::basic_string_view<Char> line, size_t i) {
  bool quoted = false;
  while (i < line.size()) {
    Char c = line[i];
    if (!quoted && IsBlank(c)) break;
    if (c == Char('\\')) {
      size_t run = i;
      while (run < line.size() && line[run] == Char('\\')) ++run;
      // An odd run escapes the quote after it; an even run leaves the quote
      // to toggle quoting on the next round.
      bool escapes = run < line.size() && line[run] == Char('"') && (run - i) % 2 == 1;
      i = escapes ? run + 1 : run;
      continue;
    }
    if (c == Char('"')) {
      if (quoted && i + 1 < line.size() && line[i + 1] == Char('"')) {
        i += 2;
        quoted = false;
        continue;
      }
      quoted = !quoted;
    }
    ++i;
  }
  return i;
}

template <typename Char>
bool FindArgument(std::basic_string_view<Char> line, int index, size_t* begin, size_t* end) {
  if (index < 0) return false;
  // The program name follows simpler rules: a path cannot contain quotes,
  // so the first quote after an opening one closes it.
  size_t i = 0;
  if (!line.empty() && line[0] == Char('"')) {
    size_t close = line.find(Char('"'), 1);
    i = close == std::basic_string_view<Char>::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !IsBlank(line[i])) ++i;
  }
  if (index == 0) {
    *begin = 0;
    *end = i;
    return true;
  }
  for (int arg = 1;; ++arg) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return false;
    size_t start = i;
    i = ArgumentEnd(line, i);
    if (arg == index) {
      *begin = start;
      *end = i;
      return true;
    }
  }
}

}  // namespace

bool FindCommandLineArgument(std::wstring_view line, int index, size_t* begin, size_t* end) {
  return FindArgument(line, index, begin, end);
}

bool FindCommandLineArgument(std::string_view line, int index, size_t* begin, size_t* end) {
  return FindArgument(line, index, begin, end);
}

std::wstring UnquoteArgument(std::wstring_view raw) {
  // The same walk as ArgumentEnd, this time keeping what each piece means.
  std::wstring out;
  bool quoted = false;
  size_t i = 0;
  while (i < raw.size()) {
    wchar_t c = raw[i];
    if (c == L'\\') {
      size_t run = i;
      while (run < raw.size() && raw[run] == L'\\') ++run;
      size_t count = run - i;
      if (run < raw.size() && raw[run] == L'"') {
        out.append(count / 2, L'\\');
        if (count % 2 == 1) {
          out += L'"';
          i = run + 1;
        } else {
          i = run;  // the quote toggles quoting on the next round
        }
      } else {
        out.append(count, L'\\');
        i = run;
      }
      continue;
    }
    if (c == L'"') {
      if (quoted && i + 1 < raw.size() && raw[i + 1] == L'"') {
        out += L'"';
        i += 2;
        quoted = false;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> out;
  if (line.empty()) return out;
  size_t begin = 0, i = 0;
  FindCommandLineArgument(line, 0, &begin, &i);
  std::wstring_view program = line.substr(0, i);
  // The program name keeps everything but its enclosing quotes.
  if (!program.empty() && program.front() == L'"') {
    program.remove_prefix(1);
    if (!program.empty() && program.back() == L'"') program.remove_suffix(1);
  }
  out.emplace_back(program);
  // One pass: a line of thousands of arguments costs no more than its length.
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return out;
    size_t start = i;
    i = ArgumentEnd(line, i);
    out.push_back(UnquoteArgument(line.substr(start, i - start)));
  }
}

}  // namespace quillrelay::os
