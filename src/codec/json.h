// A strict JSON reader (RFC 8259): a well-formedness check with the error
// texts callers match on, a generic map of top-level members, and a cursor
// over checked text for decoders that fill records of their own.
#ifndef QUILLRELAY_CODEC_JSON_H_
#define QUILLRELAY_CODEC_JSON_H_

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::codec::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// kString: the decoded text (a lone surrogate escape and each byte that is
// not valid UTF-8 become U+FFFD); kNumber: the literal as written; kBool:
// "true" or "false"; the others: empty.
struct Value {
  Kind kind = Kind::kNull;
  std::string text;
};

// The kind as type errors name it: "string", "number", "bool", "array",
// "object" (and "null").
std::string_view KindName(Kind kind);

// Checks that `text` is exactly one JSON value with only blanks, tabs, CRs
// and LFs around it, nested at most 10000 levels. Failures:
//   "unexpected end of JSON input" when the text ends before the value is
//   complete (empty and all-blank texts included);
//   "invalid character 'c' <context>" at the first byte that cannot stand
//   where it does, the byte shown as the code point of its value.
// Uses no recursion: any input is safe on a small stack.
Error Validate(std::string_view text);

// Reads one whole JSON text and stores its top-level members into *out under
// their exact names (escapes decoded); a later duplicate replaces an earlier
// one, names already in *out stay. Top-level null empties *out; any other
// non-object is "json: cannot unmarshal <kind> into value of type map".
// Syntax errors as for Validate, with *out untouched.
Error DecodeMap(std::string_view text, std::map<std::string, Value>* out);

// Walks text that Validate accepted, one value at a time, for decoders that
// map members onto a record. `text` must remain live while the Cursor is in
// use. Calling it on unchecked text, or out of order, is undefined.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // The kind of the value at the cursor.
  Kind Peek();
  // Consumes the value at the cursor. Arrays and objects are skipped whole
  // and come back with empty text.
  Value Read();
  // Consumes the '[' or '{' of the array or object at the cursor.
  void Enter();
  // Inside an array or object: true when another element or member follows
  // (the cursor then stands on it); false after consuming the closing
  // bracket or brace.
  bool Next();
  // Inside an object, after Next() returned true: consumes the member's key
  // and its colon, leaving the cursor on the member's value.
  std::string Key();

 private:
  void SkipSpace();
  std::string ReadString();
  void SkipComposite();

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace quillrelay::codec::json

#endif  // QUILLRELAY_CODEC_JSON_H_
