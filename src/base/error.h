// Error: the result of every step and every fallible platform call.
// Empty means success; otherwise it carries exactly one text. Context is
// added on the way out ("outer: inner"), widest context first.
#ifndef QUILLRELAY_BASE_ERROR_H_
#define QUILLRELAY_BASE_ERROR_H_

#include <cstddef>
#include <cstdint>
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
// When the quoted form would grow past `limit` bytes between the quotes,
// it ends before the character that would pass it, and the closing quote is
// followed by the cut mark of ShowPeerText.
std::string Quote(std::string_view text, size_t limit = SIZE_MAX);

// The most that one message shows of a text a peer wrote: no honest reply
// or header comes near it, while a hostile one could otherwise put some
// megabytes into a single log line.
inline constexpr size_t kMaxShownPeerText = 8192;

// A text that a peer wrote (a server's reply, a library's message that may
// carry one) as it may stand in a message that reaches the run log and a
// terminal: unchanged, except that what a terminal or a viewer would act on
// shows as the escape Quote writes for it (\t, \r, \x1b, \u0085 ...):
// the C0 controls (LF only in ShowPeerLines), DEL, the C1 controls
// U+0080 to U+009F, the bytes 0x80 to 0x9F that are not part of a valid
// UTF-8 sequence (a terminal set to an 8-bit code page takes 0x9B as CSI),
// and the characters that reorder or break what a reader sees (the
// bidirectional marks, embeddings, overrides and isolates, U+2028 and
// U+2029). Everything else stays as the peer wrote it, quotes, backslashes
// and other bytes that are not UTF-8 included, so an ordinary reply reads
// exactly as sent. When the shown text would grow past `limit` bytes, it
// ends before the character that would pass it, followed by the mark
// "[... N bytes cut]", N counting the peer's bytes left out.
std::string ShowPeerText(std::string_view text, size_t limit = kMaxShownPeerText);
// The same, keeping the LF that joins the lines of a multi-line reply.
std::string ShowPeerLines(std::string_view text, size_t limit = kMaxShownPeerText);

}  // namespace quillrelay

#endif  // QUILLRELAY_BASE_ERROR_H_
