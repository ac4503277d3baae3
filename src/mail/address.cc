#include "mail/address.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "codec/encoded_word.h"

namespace quillrelay::mail {
namespace {

// DecodeUtf8 yields U+FFFD with size 1 for a byte that starts no valid
// sequence; a real U+FFFD in the text takes three bytes.
bool InvalidAt(std::string_view s, char32_t r, size_t n) {
  return r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80;
}

// RFC 5322 3.2.3 VCHAR, widened by RFC 6532 3.2 to every non-ASCII
// character.
bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool IsWsp(char32_t r) { return r == ' ' || r == '\t'; }
bool IsQtext(char32_t r) { return r != '\\' && r != '"' && IsVchar(r); }

// atext (RFC 5322 3.2.3): VCHAR minus the specials. "." is admitted too, so
// that a whole dot-atom (or obs-phrase word) is read in one go.
bool IsAtext(char32_t r) {
  switch (r) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
      return false;
    default:
      return IsVchar(r);
  }
}

// A rune in single quotes, escaped like Quote. Only ASCII controls and DEL
// reach it, which Quote escapes the same way inside either quote.
std::string QuoteRune(char32_t r) {
  std::string s;
  AppendUtf8(r, &s);
  std::string q = Quote(s);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

Error Fail(std::string text) { return Error::Fail(std::move(text)); }

// A recursive-descent reader over the rest of the text, s_. Nothing recurses
// with the input: comments nest through a counter and groups do not nest.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Error ParseSingle(Mailbox* out) {
    std::vector<Mailbox> boxes;
    Error err = ParseAddress(true, &boxes);
    if (err.failed()) return err;
    if (!SkipCfws()) return Fail("mail: misformatted parenthetical comment");
    if (!s_.empty()) {
      return Fail("mail: expected single address, got " + Quote(s_));
    }
    if (boxes.empty()) return Fail("mail: empty group");
    if (boxes.size() > 1) return Fail("mail: group with multiple addresses");
    *out = std::move(boxes.front());
    return Error();
  }

 private:
  bool Consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  void SkipSpace() { s_ = TrimLeft(s_, " \t"); }

  // CFWS without the CRLF of folding: blanks, tabs and comments.
  bool SkipCfws() {
    SkipSpace();
    while (Consume('(')) {
      if (!ConsumeComment(nullptr)) return false;
      SkipSpace();
    }
    return true;
  }

  // After "(": reads up to the matching ")" (RFC 5322 3.2.2), keeping nested
  // parentheses and dropping the backslash of each quoted-pair.
  bool ConsumeComment(std::string* comment) {
    size_t depth = 1;
    while (!s_.empty() && depth > 0) {
      if (s_.front() == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (s_.front() == '(') {
        ++depth;
      } else if (s_.front() == ')') {
        --depth;
      }
      if (depth > 0 && comment != nullptr) comment->push_back(s_.front());
      s_.remove_prefix(1);
    }
    return depth == 0;
  }

  // address = mailbox / group (RFC 5322 3.4). Appends the mailboxes found.
  Error ParseAddress(bool handle_group, std::vector<Mailbox>* out) {
    SkipSpace();
    if (s_.empty()) return Fail("mail: no address");

    // addr-spec is the narrower grammar, so it goes first; "John Doe <...>"
    // then falls through to name-addr.
    std::string spec;
    bool past_at = false;
    Error spec_err = ConsumeAddrSpec(&spec, &past_at);
    if (spec_err.ok()) {
      std::string name;
      SkipSpace();
      if (!s_.empty() && s_.front() == '(') {
        Error err = ConsumeDisplayNameComment(&name);
        if (err.failed()) return err;
      }
      out->push_back(Mailbox{std::move(name), std::move(spec)});
      return Error();
    }

    std::string name;
    if (s_.front() != '<') {
      Error err = ConsumePhrase(&name);
      if (err.failed()) return err;
    }
    SkipSpace();
    if (handle_group && Consume(':')) return ConsumeGroupList(out);
    if (!Consume('<')) {
      // The text got past an "@", so the addr-spec's own fault explains
      // the refusal better than the missing angle bracket.
      if (past_at) return spec_err;
      bool atext = true;
      for (std::string_view rest = name; !rest.empty() && atext;) {
        size_t n;
        atext = IsAtext(DecodeUtf8(rest, &n));
        rest.remove_prefix(n);
      }
      // "foo.bar" may have meant an addr-spec; "Full Name" cannot.
      return Fail(atext ? "mail: missing '@' or angle-addr" : "mail: no angle-addr");
    }
    Error err = ConsumeAddrSpec(&spec, &past_at);
    if (err.failed()) return err;
    if (!Consume('>')) return Fail("mail: unclosed angle-addr");
    out->push_back(Mailbox{std::move(name), std::move(spec)});
    return Error();
  }

  // After the ":" of a group: [mailbox *("," mailbox)] ";" (RFC 5322 3.4).
  Error ConsumeGroupList(std::vector<Mailbox>* out) {
    SkipSpace();
    if (Consume(';')) {
      if (!SkipCfws()) return Fail("mail: misformatted parenthetical comment");
      return Error();
    }
    for (;;) {
      SkipSpace();
      Error err = ParseAddress(false, out);  // groups do not nest
      if (err.failed()) return err;
      if (!SkipCfws()) return Fail("mail: misformatted parenthetical comment");
      if (Consume(';')) {
        if (!SkipCfws()) {
          return Fail("mail: misformatted parenthetical comment");
        }
        return Error();
      }
      if (!Consume(',')) return Fail("mail: expected comma");
    }
  }

  // addr-spec = local-part "@" domain (RFC 5322 3.4.1). Leaves s_ unchanged
  // on failure; *past_at tells whether the "@" had been reached.
  Error ConsumeAddrSpec(std::string* spec, bool* past_at) {
    std::string_view orig = s_;
    *past_at = false;
    Error err = ReadAddrSpec(spec, past_at);
    if (err.failed()) s_ = orig;
    return err;
  }

  Error ReadAddrSpec(std::string* spec, bool* past_at) {
    SkipSpace();
    if (s_.empty()) return Fail("mail: no addr-spec");
    std::string local;
    bool quoted = s_.front() == '"';
    if (quoted) {
      Error err = ConsumeQuotedString(&local);
      if (err.failed()) return err;
    } else {
      // Dots are judged once the "@" shows this was meant as a local part.
      std::string_view atom;
      bool none;
      Error err = ConsumeAtom(&atom, &none);
      if (err.failed()) return err;
      local.assign(atom);
    }
    if (!Consume('@')) return Fail("mail: missing @ in addr-spec");
    *past_at = true;
    if (quoted && local.empty()) {
      return Fail("mail: empty quoted-string in addr-spec");
    }
    if (!quoted) {
      Error err = CheckDots(local);
      if (err.failed()) return err;
    }

    SkipSpace();
    if (s_.empty()) return Fail("mail: no domain in addr-spec");
    if (s_.front() == '[') return Fail("mail: domain literals not supported");
    std::string_view domain;
    bool none;
    Error err = ConsumeAtom(&domain, &none);
    if (none) return Fail("mail: no domain in addr-spec");
    if (err.failed()) return err;
    err = CheckDots(domain);
    if (err.failed()) return err;

    *spec = std::move(local);
    *spec += '@';
    *spec += domain;
    return Error();
  }

  // dot-atom-text = 1*atext *("." 1*atext) (RFC 5322 3.2.3).
  static Error CheckDots(std::string_view atom) {
    if (atom.front() == '.') return Fail("mail: leading dot in atom");
    if (atom.find("..") != std::string_view::npos) {
      return Fail("mail: double dot in atom");
    }
    if (atom.back() == '.') return Fail("mail: trailing dot in atom");
    return Error();
  }

  // Reads a run of atext and dots. *none is set when none starts here,
  // which callers may treat as "try something else".
  Error ConsumeAtom(std::string_view* atom, bool* none) {
    *none = false;
    size_t i = 0;
    while (i < s_.size()) {
      size_t n;
      std::string_view rest = s_.substr(i);
      char32_t r = DecodeUtf8(rest, &n);
      if (InvalidAt(rest, r, n)) {
        return Fail("mail: invalid utf-8 in address: " + Quote(s_));
      }
      if (!IsAtext(r)) break;
      i += n;
    }
    if (i == 0) {
      *none = true;
      return Fail("mail: invalid string");
    }
    *atom = s_.substr(0, i);
    s_.remove_prefix(i);
    return Error();
  }

  // quoted-string (RFC 5322 3.2.4), s_ at the opening quote. Blanks and tabs
  // count as text; CR and LF are refused with the other controls.
  Error ConsumeQuotedString(std::string* out) {
    std::string qs;
    bool escaped = false;
    size_t i = 1;
    for (;;) {
      if (i >= s_.size()) return Fail("mail: unclosed quoted-string");
      size_t n;
      std::string_view rest = s_.substr(i);
      char32_t r = DecodeUtf8(rest, &n);
      if (InvalidAt(rest, r, n)) {
        return Fail("mail: invalid utf-8 in quoted-string: " + Quote(s_));
      }
      if (escaped) {
        // quoted-pair = "\" (VCHAR / WSP)
        if (!IsVchar(r) && !IsWsp(r)) {
          return Fail("mail: bad character in quoted-string: " + QuoteRune(r));
        }
        qs.append(rest.substr(0, n));
        escaped = false;
      } else if (IsQtext(r) || IsWsp(r)) {
        qs.append(rest.substr(0, n));
      } else if (r == '"') {
        break;
      } else if (r == '\\') {
        escaped = true;
      } else {
        return Fail("mail: bad character in quoted-string: " + QuoteRune(r));
      }
      i += n;
    }
    s_.remove_prefix(i + 1);
    *out = std::move(qs);
    return Error();
  }

  // phrase = 1*word, with obs-phrase's dots inside words and comments
  // between them (RFC 5322 3.2.5, 4.1). Adjacent encoded words join without
  // the blank between them (RFC 2047 6.2).
  Error ConsumePhrase(std::string* phrase) {
    std::vector<std::string> words;
    bool prev_encoded = false;
    for (;;) {
      if (!words.empty() && !SkipCfws()) {
        return Fail("mail: misformatted parenthetical comment");
      }
      SkipSpace();
      if (s_.empty()) break;
      std::string word;
      bool encoded = false;
      bool none = false;
      bool charset = false;
      Error err;
      if (s_.front() == '"') {
        err = ConsumeQuotedString(&word);
      } else {
        std::string_view atom;
        err = ConsumeAtom(&atom, &none);
        if (err.ok()) {
          err = codec::DecodeEncodedWord(atom, &word, &encoded);
          charset = err.failed();
        }
      }
      if (err.failed()) {
        if (words.empty()) {
          return Fail("mail: missing word in phrase: " + err.text());
        }
        if (none) break;  // the phrase simply ends here
        return charset ? Fail("mail: " + err.text()) : err;
      }
      if (prev_encoded && encoded) {
        words.back() += word;
      } else {
        words.push_back(std::move(word));
      }
      prev_encoded = encoded;
    }
    phrase->clear();
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) phrase->push_back(' ');
      *phrase += words[i];
    }
    return Error();
  }

  // The comment after a bare addr-spec names its owner ("a@b.c (Ann Lee)"):
  // its blank-separated words, each decoded if encoded, joined by single
  // blanks.
  Error ConsumeDisplayNameComment(std::string* name) {
    Consume('(');
    std::string comment;
    if (!ConsumeComment(&comment)) {
      return Fail("mail: misformatted parenthetical comment");
    }
    for (std::string_view rest = comment; !rest.empty();) {
      size_t n;
      char32_t r = DecodeUtf8(rest, &n);
      if (InvalidAt(rest, r, n)) {
        return Fail("mail: invalid utf-8 in comment: " + Quote(comment));
      }
      rest.remove_prefix(n);
    }
    name->clear();
    bool first = true;
    std::string_view rest = comment;
    for (;;) {
      rest = TrimLeft(rest, " \t");
      if (rest.empty()) break;
      size_t end = rest.find_first_of(" \t");
      std::string_view field = rest.substr(0, end);
      rest.remove_prefix(field.size());
      std::string word;
      bool encoded;
      Error err = codec::DecodeEncodedWord(field, &word, &encoded);
      if (err.failed()) return Fail("mail: " + err.text());
      if (!first) name->push_back(' ');
      *name += word;
      first = false;
    }
    return Error();
  }

  std::string_view s_;
};

}  // namespace

Error ParseAddress(std::string_view text, Mailbox* out) { return Parser(text).ParseSingle(out); }

Error ParseAddressFor(std::string_view text, Mailbox* out) {
  Error err = ParseAddress(text, out);
  if (err.ok()) return err;
  return AddressError(text, err);
}

Error AddressError(std::string_view text, const Error& reason) {
  // Built by hand: the quoted text may itself hold "%w" or "%s".
  return Error::Fail("failed to parse mail address " + Quote(text) + ": " + reason.text());
}

}  // namespace quillrelay::mail
