#include "mail/header_format.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"
#include "codec/encoded_word.h"
#include "smtp/envelope_path.h"

namespace quillrelay::mail {
namespace {

// RFC 5322 3.2.4 quoted-string: qtext and blanks as they are, '"' and '\'
// as quoted-pairs. Anything that no quoted string can carry (controls) is
// left out; a byte that is not UTF-8 stands as U+FFFD.
std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if ((c >= ' ' && c <= '~') || c == '\t') {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    size_t n;
    char32_t r = DecodeUtf8(s.substr(i), &n);
    AppendUtf8(r, &out);
    i += n;
  }
  out.push_back('"');
  return out;
}

bool IsPrintableWithBlanks(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!((c >= ' ' && c <= '~') || c == '\t')) return false;
  }
  return true;
}

// Every blank-separated word that FoldHeader may put on a line of its own,
// behind the one blank of a continuation line.
constexpr size_t kMaxFoldedWord = kMaxLineLength - 1;

}  // namespace

bool FitsFoldedLines(std::string_view value) {
  for (;;) {
    size_t space = value.find(' ');
    if (value.substr(0, space).size() > kMaxFoldedWord) return false;
    if (space == std::string_view::npos) return true;
    value.remove_prefix(space + 1);
  }
}

bool AddressFitsHeaderLine(std::string_view address) {
  return FitsFoldedLines("<" + RenderAddress(address) + ">,");
}

std::string FoldHeader(std::string_view name, const std::vector<std::string>& values) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += values[i];
  }
  std::string out(name);
  out += ": ";
  int64_t budget = 72 - static_cast<int64_t>(name.size());
  std::string_view rest = joined;
  for (;;) {
    size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    auto len = static_cast<int64_t>(word.size());
    if (budget - len <= 1) {
      if (out.back() == ' ') out.pop_back();
      out += "\r\n ";
      budget = 73;
    }
    out += word;
    budget -= len;
    if (space == std::string_view::npos) break;
    out += ' ';
    budget -= 1;
    rest.remove_prefix(space + 1);
  }
  out += "\r\n";
  return out;
}

std::string RenderAddress(std::string_view address) {
  size_t at = address.rfind('@');
  std::string_view local = address.substr(0, at);
  std::string_view domain =
      at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  std::string out;
  // RFC 5322 dot-atom-text is RFC 5321 Dot-string: one predicate serves both.
  if (smtp::IsDotString(local)) {
    out += local;
  } else {
    out += QuoteString(local);
  }
  out += "@";
  out += domain;
  return out;
}

std::string RenderMailbox(const Mailbox& mailbox) {
  std::string out = "<" + RenderAddress(mailbox.address) + ">";
  if (mailbox.name.empty()) return out;

  std::string name;
  // A quoted string folds only at its blanks (RFC 5322 3.2.4 allows FWS
  // there). One with a word too long for any line is encoded instead:
  // encoded words are short, and the blanks between them fold.
  std::string quoted;
  if (IsPrintableWithBlanks(mailbox.name)) quoted = QuoteString(mailbox.name);
  if (!quoted.empty() && FitsFoldedLines(quoted)) {
    name = std::move(quoted);
  } else if (mailbox.name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) {
    // RFC 2047 section 5 rule 3: in a phrase a Q-encoded word may not carry
    // these characters as they are; B has no such limit.
    name = codec::EncodeWords(codec::WordEncoding::kB, "utf-8", mailbox.name);
  } else {
    name = codec::EncodeWords(codec::WordEncoding::kQ, "utf-8", mailbox.name);
  }
  return name + " " + out;
}

std::string FormatDate(const os::LocalTime& t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int offset = t.utc_offset_minutes;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                kDays[((t.weekday % 7) + 7) % 7], t.day, kMonths[((t.month - 1) % 12 + 12) % 12],
                t.year, t.hour, t.minute, t.second, sign, offset / 60, offset % 60);
  return buffer;
}

}  // namespace quillrelay::mail
