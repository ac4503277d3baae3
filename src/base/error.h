// Error: the result of every step and every fallible platform call.
// Empty means success; otherwise it carries exactly one text. Context is
// added on the way out ("outer: inner"), widest context first.
#ifndef QUILLRELAY_BASE_ERROR_H_
#define QUILLRELAY_BASE_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace quillrelay {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error Fail(std::string text) {
    Error e;
    e.failed_ = true;
    e.text_ = std::move(text);
    return e;
  }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// "context: inner". A successful inner error stays successful.
Error Wrap(std::string_view context, const Error& inner);

// The quoted form used in messages ("%q"): double quotes around the text,
// backslash escapes for '"' and '\\', \a \b \f \n \r \t \v for those controls,
// \xNN for other bytes below 0x20, for 0x7f and for bytes that are not valid
// UTF-8, \uNNNN / \UNNNNNNNN for other non-printable characters; printable
// characters (letters, marks, numbers, punctuation, symbols, U+0020) as-is.
std::string Quote(std::string_view text);

}  // namespace quillrelay

#endif  // QUILLRELAY_BASE_ERROR_H_
