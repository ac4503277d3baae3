// SMTP replies (RFC 5321 section 4.2): reading them off the stream and
// turning unexpected ones into errors.
#ifndef QUILLRELAY_SMTP_REPLY_H_
#define QUILLRELAY_SMTP_REPLY_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillrelay::smtp {

struct Reply {
  int code = 0;
  // The text of each line, without code and separator.
  std::vector<std::string> lines;
  // The lines joined by "\n", as error texts show them.
  std::string Text() const;
};

// "%03d %s" with the reply's code and Text() as ShowPeerLines shows it:
// controls other than the LF between lines escaped, at most
// kMaxShownPeerText bytes of it.
Error ReplyError(const Reply& reply);

// Reads whole replies from a byte stream. Lines end with LF (a CR before it
// is dropped) and are at most kMaxLineLength bytes; a reply has at most
// kMaxLines lines. Failures: the stream's own read error; "connection closed
// by server" at the end of the stream; "empty response line"; "short
// response: %q" (fewer than three characters; %q here cut after
// kMaxShownPeerText bytes, as Quote does); "invalid response code: %q";
// "malformed response line: %q" (no space or dash after the code);
// "mismatched response code in multi-line reply: %q"; "response line too
// long"; "response has too many lines".
class ReplyReader {
 public:
  static constexpr size_t kMaxLineLength = 4096;
  static constexpr size_t kMaxLines = 1000;

  // Fills up to `size` bytes into `buffer`; *got == 0 at the end of stream.
  using ReadFunc = std::function<Error(char* buffer, size_t size, size_t* got)>;

  explicit ReplyReader(ReadFunc read) : read_(std::move(read)) {}

  Error ReadReply(Reply* out);

  // Forgets bytes read ahead of the current reply. After STARTTLS anything
  // the server sent before the handshake must not count as encrypted
  // (RFC 3207 section 6).
  void DiscardBuffered() { buffer_.clear(); }
  bool HasBuffered() const { return !buffer_.empty(); }

 private:
  Error ReadLine(std::string* line);

  ReadFunc read_;
  std::string buffer_;
};

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_REPLY_H_
