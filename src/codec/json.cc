/*
 * Checks JSON text for well-formedness and decodes text that has already passed that check.
 * Validate runs a Scanner that reads one byte at a time and keeps its own heap stack of open
 * containers instead of recursing, so the first byte that cannot stand where it does sets the
 * error text. DecodeMap validates first, then walks the text with a Cursor. The Cursor's methods
 * assume well-formed input and so report no errors of their own. The Cursor skips nested arrays
 * and objects by counting brackets and decodes strings, turning lone surrogate escapes and bad
 * UTF-8 into U+FFFD.
 */
#include "codec/json.h"

#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace quillrelay::codec::json {
namespace {

// Deeper documents are refused before anything is decoded; the limit also
// bounds the scanner's own stack of open containers.
constexpr size_t kMaxDepth = 10000;

// These four bytes are the only blanks, so vertical tab and form feed fail where a value must
// begin.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The offending byte as a character literal: the byte's value taken as a
// code point (0xEF shows as 'ï'), escaped as in a double-quoted literal, but
// with the single quote escaped and the double quote bare.
std::string QuoteByte(unsigned char c) {
  // The result is wrapped in single quotes, so a single quote byte must itself be escaped: '
  // becomes '\''.
  if (c == '\'') return "'\\''";
  // A double quote would be escaped inside a double-quoted literal, but here it is shown bare as
  // '"'.
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as the code point of the same value, so 0xFF is encoded as U+00FF before
  // quoting.
  AppendUtf8(c, &utf8);
  std::string quoted = Quote(utf8);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// A byte-at-a-time state machine, so that nesting costs one byte of heap per
// level instead of a stack frame.
class Scanner {
 public:
  // Stops at the first byte Step rejects, so the reported byte is always the earliest fault:
  // "[1,]]x" fails on the first ']'.
  Error Check(std::string_view text) {
    for (char ch : text) {
      if (!Step(static_cast<unsigned char>(ch))) return error_;
    }
    // end_top_ covers a closed top-level container, or a scalar already followed by another byte.
    // Completes covers a scalar still open at the very end, such as "0" left in k0. Any other
    // final state is an early end, including empty text, which is still in kBeginValue.
    if (end_top_ || Completes()) return Error();
    return Error::Fail("unexpected end of JSON input");
  }

 private:
  // Each state says what the next byte may be. The number states follow sign, integer, fraction
  // and exponent in order. The letter states spell out true, false and null one byte at a time.
  enum class State {
    kBeginValueOrEmpty,  // after '['
    kBeginValue,
    kBeginStringOrEmpty,  // after '{'
    kBeginString,         // after ',' in an object
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,  // inside the integer part after a non-zero digit
    k0,  // after the integer part
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
  };
  // One entry per open container. For objects the entry flips between key and value, which tells
  // kEndValue whether a string that just closed was a key.
  enum class Open : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  bool Fail(unsigned char c, const char* context) {
    error_ = Error::Fail("invalid character " + QuoteByte(c) + " " + context);
    return false;
  }

  // The entry is pushed before the size check, so the byte opening level 10001 is itself the one
  // rejected: 10000 '[' followed by '{' fails on the '{'.
  bool Push(unsigned char c, Open open, State next) {
    open_.push_back(open);
    if (open_.size() > kMaxDepth) return Fail(c, "exceeded max depth");
    state_ = next;
    return true;
  }

  // Closing a container leaves the enclosing one in kEndValue, expecting ',' or its own closing
  // byte. An empty stack means the top-level value is done.
  void Pop() {
    open_.pop_back();
    state_ = State::kEndValue;
    if (open_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
    }
  }

  // At the end of the text: whether it closes the top-level value (a
  // number, or a string or literal whose last byte was just read).
  bool Completes() const {
    // Text may not end inside a container. At the top level, k1 and k0 are integers, kDot0 a
    // fraction, kE0 an exponent, and kEndValue a finished string or literal. "1." ends in kDot and
    // "1e+" in kESign, so both fail.
    if (!open_.empty()) return false;
    return state_ == State::kEndValue || state_ == State::k0 || state_ == State::k1 ||
           state_ == State::kDot0 || state_ == State::kE0;
  }

  // The last letter of a literal moves to kEndValue, so the following byte is judged as whatever
  // may come after a value.
  bool Literal(unsigned char c, unsigned char want, State next, const char* context) {
    if (c != want) return Fail(c, context);
    state_ = next;
    return true;
  }

  // Consumes one byte; false (with error_ set) when it cannot stand here.
  // Some states hand the byte on to the state that follows them ("continue").
  bool Step(unsigned char c) {
    // A "continue" re-reads the same byte in the new state. Every such chain ends in a state that
    // returns, so each byte leaves the loop.
    for (;;) {
      switch (state_) {
        case State::kBeginValueOrEmpty:
          if (IsSpace(c)) return true;
          // A ']' right after '[' is an empty array: kEndValue sees it with kArrayValue on top and
          // pops. Any other byte is re-read as the first element.
          state_ = c == ']' ? State::kEndValue : State::kBeginValue;
          continue;
        case State::kBeginValue:
          if (IsSpace(c)) return true;
          switch (c) {
            case '{':
              // An object starts out expecting a key; kEndValue switches the entry to kObjectValue
              // when it sees ':'.
              return Push(c, Open::kObjectKey, State::kBeginStringOrEmpty);
            case '[':
              return Push(c, Open::kArrayValue, State::kBeginValueOrEmpty);
            case '"':
              state_ = State::kInString;
              return true;
            case '-':
              state_ = State::kNeg;
              return true;
            case '0':
              state_ = State::k0;
              return true;
            case 't':
              state_ = State::kT;
              return true;
            case 'f':
              state_ = State::kF;
              return true;
            case 'n':
              state_ = State::kN;
              return true;
            default:
              break;
          }
          // '0' gets its own state because JSON allows no digit after a leading zero.
          if (c >= '1' && c <= '9') {
            state_ = State::k1;
            return true;
          }
          return Fail(c, "looking for beginning of value");
        case State::kBeginStringOrEmpty:
          if (IsSpace(c)) return true;
          if (c == '}') {
            // Marks the entry as holding a value so that the re-read '}' is accepted in kEndValue
            // as closing an empty object.
            open_.back() = Open::kObjectValue;
            state_ = State::kEndValue;
            continue;
          }
          // Any byte other than '}' must open the first key, so "{,}" fails in kBeginString.
          state_ = State::kBeginString;
          continue;
        case State::kBeginString:
          if (IsSpace(c)) return true;
          if (c != '"') return Fail(c, "looking for beginning of object key string");
          state_ = State::kInString;
          return true;
        case State::kEndValue:
          // A top-level scalar has just ended; the byte is re-read by kEndTop, which allows only
          // blanks.
          if (open_.empty()) {
            state_ = State::kEndTop;
            end_top_ = true;
            continue;
          }
          if (IsSpace(c)) return true;
          switch (open_.back()) {
            case Open::kObjectKey:
              // A string that closed with kObjectKey on top was a key, so only ':' may follow it.
              if (c != ':') return Fail(c, "after object key");
              open_.back() = Open::kObjectValue;
              state_ = State::kBeginValue;
              return true;
            case Open::kObjectValue:
              if (c == ',') {
                open_.back() = Open::kObjectKey;
                // kBeginString, unlike the OrEmpty state, refuses '}', so a trailing comma as in
                // {"a":1,} fails.
                state_ = State::kBeginString;
                return true;
              }
              if (c != '}') return Fail(c, "after object key:value pair");
              Pop();
              return true;
            case Open::kArrayValue:
              if (c == ',') {
                // kBeginValue, unlike kBeginValueOrEmpty, refuses ']', so "[1,]" fails here.
                state_ = State::kBeginValue;
                return true;
              }
              if (c != ']') return Fail(c, "after array element");
              Pop();
              return true;
          }
          return true;
        case State::kEndTop:
          // Only blanks may follow; a second value such as "null null" fails on its first byte.
          if (!IsSpace(c)) return Fail(c, "after top-level value");
          return true;
        case State::kInString:
          // Bytes of 0x80 and above pass unchecked here; UTF-8 is only examined when a string is
          // decoded.
          if (c == '"') {
            state_ = State::kEndValue;
          } else if (c == '\\') {
            state_ = State::kInStringEsc;
          } else if (c < 0x20) {
            // RFC 8259 section 7: control characters must be escaped.
            return Fail(c, "in string literal");
          }
          return true;
        case State::kInStringEsc:
          switch (c) {
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case '\\':
            case '/':
            case '"':
              state_ = State::kInString;
              return true;
            case 'u':
              state_ = State::kInStringEscU;
              return true;
            default:
              return Fail(c, "in string escape code");
          }
        case State::kInStringEscU:
        case State::kInStringEscU1:
        case State::kInStringEscU12:
        case State::kInStringEscU123:
          if (!IsAsciiHexDigit(c)) return Fail(c, "in \\u hexadecimal character escape");
          // The four U states count hex digits, and after the fourth the string resumes. Surrogate
          // halves are not paired at this stage.
          if (state_ == State::kInStringEscU) {
            state_ = State::kInStringEscU1;
          } else if (state_ == State::kInStringEscU1) {
            state_ = State::kInStringEscU12;
          } else if (state_ == State::kInStringEscU12) {
            state_ = State::kInStringEscU123;
          } else {
            state_ = State::kInString;
          }
          return true;
        case State::kNeg:
          if (c == '0') {
            state_ = State::k0;
            return true;
          }
          if (c >= '1' && c <= '9') {
            state_ = State::k1;
            return true;
          }
          return Fail(c, "in numeric literal");
        case State::k1:
          // Further digits stay in k1. Any other byte goes to k0 to check for '.' or an exponent:
          // in "12.5", '1' and '2' stay in k1, and '.' is re-read by k0, which moves to kDot.
          if (IsAsciiDigit(c)) return true;
          state_ = State::k0;
          continue;
        case State::k0:
          // A leading zero is a whole integer part: "01" is the value 0
          // followed by a stray digit.
          if (c == '.') {
            state_ = State::kDot;
            return true;
          }
          if (c == 'e' || c == 'E') {
            state_ = State::kE;
            return true;
          }
          // The number ends here and the byte is judged by kEndValue, which for a top-level number
          // hands it on to kEndTop.
          state_ = State::kEndValue;
          continue;
        case State::kDot:
          // At least one digit must follow '.', so "1.e5" fails here.
          if (!IsAsciiDigit(c)) return Fail(c, "after decimal point in numeric literal");
          state_ = State::kDot0;
          return true;
        case State::kDot0:
          if (IsAsciiDigit(c)) return true;
          if (c == 'e' || c == 'E') {
            state_ = State::kE;
            return true;
          }
          state_ = State::kEndValue;
          continue;
        case State::kE:
          if (c == '+' || c == '-') {
            state_ = State::kESign;
            return true;
          }
          // With no sign, the byte itself is re-read by kESign, which requires the first exponent
          // digit.
          state_ = State::kESign;
          continue;
        case State::kESign:
          if (!IsAsciiDigit(c)) return Fail(c, "in exponent of numeric literal");
          state_ = State::kE0;
          return true;
        case State::kE0:
          if (IsAsciiDigit(c)) return true;
          state_ = State::kEndValue;
          continue;
        case State::kT:
          return Literal(c, 'r', State::kTr, "in literal true (expecting 'r')");
        case State::kTr:
          return Literal(c, 'u', State::kTru, "in literal true (expecting 'u')");
        case State::kTru:
          return Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')");
        case State::kF:
          return Literal(c, 'a', State::kFa, "in literal false (expecting 'a')");
        case State::kFa:
          return Literal(c, 'l', State::kFal, "in literal false (expecting 'l')");
        case State::kFal:
          return Literal(c, 's', State::kFals, "in literal false (expecting 's')");
        case State::kFals:
          return Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')");
        case State::kN:
          return Literal(c, 'u', State::kNu, "in literal null (expecting 'u')");
        case State::kNu:
          return Literal(c, 'l', State::kNul, "in literal null (expecting 'l')");
        case State::kNul:
          return Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')");
      }
      return true;
    }
  }

  // Every text must hold exactly one value; the top level has no empty case.
  State state_ = State::kBeginValue;
  // One entry per open container, on the heap; it holds at most kMaxDepth + 1 entries, reached
  // only on the failing push.
  std::vector<Open> open_;
  // Set once the top-level value is complete, so Check can accept the text when its bytes run out.
  bool end_top_ = false;
  // Filled by Fail; Check returns it as soon as Step reports false.
  Error error_;
};

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the six enumerators.
  return "value";
}

Error Validate(std::string_view text) {
  // A fresh Scanner per call, so no state carries over between texts.
  Scanner scanner;
  return scanner.Check(text);
}

Error DecodeMap(std::string_view text, std::map<std::string, Value>* out) {
  // Validating first leaves *out untouched on a syntax error and lets the Cursor below assume
  // well-formed text.
  if (Error err = Validate(text); err.failed()) return err;
  Cursor cursor(text);
  Kind kind = cursor.Peek();
  // A top-level null empties *out instead of failing.
  if (kind == Kind::kNull) {
    out->clear();
    return Error();
  }
  if (kind != Kind::kObject) {
    return Error::Fail("json: cannot unmarshal " + std::string(KindName(kind)) +
                       " into value of type map");
  }
  // Steps past '{', so each Next lands on a key or on the closing brace.
  cursor.Enter();
  while (cursor.Next()) {
    // Key consumes the name and its colon. The assignment below replaces any earlier value, so the
    // last duplicate wins, and names absent from the text keep their old values.
    std::string key = cursor.Key();
    (*out)[std::move(key)] = cursor.Read();
  }
  return Error();
}

void Cursor::SkipSpace() {
  // Uses the Scanner's IsSpace, so both agree on the four blank bytes.
  while (pos_ < text_.size() && IsSpace(static_cast<unsigned char>(text_[pos_]))) {
    ++pos_;
  }
}

Kind Cursor::Peek() {
  SkipSpace();
  // Only the first byte is looked at. On checked text any other byte is '-' or a digit, hence a
  // number.
  switch (text_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

Value Cursor::Read() {
  Value value;
  value.kind = Peek();
  switch (value.kind) {
    case Kind::kObject:
    case Kind::kArray:
      // Nested content is skipped, not decoded; the Value keeps only its kind.
      SkipComposite();
      break;
    case Kind::kString:
      value.text = ReadString();
      break;
    case Kind::kNull:
      pos_ += 4;
      break;
    case Kind::kBool:
      // The stored text is 4 or 5 bytes long, and that is also the length of the literal consumed.
      value.text = text_[pos_] == 't' ? "true" : "false";
      pos_ += value.text.size();
      break;
    case Kind::kNumber: {
      size_t start = pos_;
      while (pos_ < text_.size()) {
        char c = text_[pos_];
        // On checked text, the first byte outside this set ends the literal: "3.5e2," stops at the
        // comma.
        if (!IsAsciiDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') {
          break;
        }
        ++pos_;
      }
      value.text = std::string(text_.substr(start, pos_ - start));
      break;
    }
  }
  return value;
}

void Cursor::Enter() {
  SkipSpace();
  ++pos_;
}

bool Cursor::Next() {
  SkipSpace();
  char c = text_[pos_];
  // A closing bracket ends the container and is consumed, leaving the cursor after it for the
  // enclosing level.
  if (c == ']' || c == '}') {
    ++pos_;
    return false;
  }
  // The first member has no comma before it and later ones do, so the comma is consumed only when
  // present.
  if (c == ',') ++pos_;
  SkipSpace();
  return true;
}

std::string Cursor::Key() {
  std::string key = ReadString();
  SkipSpace();
  ++pos_;  // ':'
  return key;
}

void Cursor::SkipComposite() {
  // Checked text: counting brackets outside strings is enough, and keeps
  // deep nesting off the call stack.
  size_t depth = 0;
  // The first byte read is the opening bracket, which takes depth to 1, and the loop stops just
  // after its match. In [1,{"a":"]"}], depth reaches 2 at '{', and the ']' inside the string never
  // counts.
  do {
    char c = text_[pos_++];
    // Inside a string a backslash skips two bytes, so an escaped quote does not end the string.
    if (c == '"') {
      while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
      ++pos_;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  } while (depth > 0);
}

std::string Cursor::ReadString() {
  SkipSpace();
  ++pos_;  // opening quote
  std::string out;
  // Serves both the escape at the cursor and the look-ahead for a surrogate's low half, which
  // reads without moving pos_.
  auto read_u4 = [this](size_t at) -> int32_t {
    // The four hex digits of a "\uXXXX" at `at`, or -1 when none stands
    // there.
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') {
      return -1;
    }
    int32_t v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int digit = HexDigitValue(text_[k]);
      if (digit < 0) return -1;
      v = v * 16 + digit;
    }
    return v;
  };
  for (;;) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      // On checked text an escape letter always follows the backslash.
      char e = text_[pos_ + 1];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          break;
        default:
          // On checked text the only remaining escapes stand for themselves.
          out.push_back(e);
          break;  // '"', '\\', '/'
      }
      if (e != 'u') {
        pos_ += 2;
        continue;
      }
      int32_t r = read_u4(pos_);
      // Checked text guarantees four hex digits here, so r is never -1.
      pos_ += 6;
      if (r >= 0xD800 && r < 0xE000) {
        // RFC 8259 section 7: a pair of escapes for characters beyond the
        // BMP. A half without its partner becomes U+FFFD, and whatever
        // follows it is read on its own.
        int32_t low = read_u4(pos_);
        if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
          pos_ += 6;
          AppendUtf8(static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00)), &out);
          continue;
        }
        r = 0xFFFD;
      }
      AppendUtf8(static_cast<char32_t>(r), &out);
      continue;
    }
    // ASCII is copied unchanged; control bytes cannot reach here in checked text.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    // Invalid UTF-8 is replaced byte by byte.
    size_t size;
    // pos_ advances by the byte count DecodeUtf8 reports; the tests expect "\xe2\x82" before 'z'
    // to give two U+FFFD.
    char32_t r = DecodeUtf8(text_.substr(pos_), &size);
    AppendUtf8(r, &out);
    pos_ += size;
  }
}

}  // namespace quillrelay::codec::json
