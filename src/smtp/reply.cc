#include "smtp/reply.h"

#include <cstdio>

#include "base/ascii.h"

namespace quillrelay::smtp {

std::string Reply::Text() const {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Error ReplyError(const Reply& reply) {
  char code[16];
  std::snprintf(code, sizeof code, "%03d ", reply.code);
  // The text goes to the run log and the terminal: anything before STARTTLS
  // can write it, and a reply may be 1000 lines of 4096 bytes.
  return Error::Fail(code + ShowPeerLines(reply.Text()));
}

Error ReplyReader::ReadLine(std::string* line) {
  size_t scanned = 0;
  for (;;) {
    size_t lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      size_t end = (lf > 0 && buffer_[lf - 1] == '\r') ? lf - 1 : lf;
      if (end > kMaxLineLength) return Error::Fail("response line too long");
      line->assign(buffer_, 0, end);
      buffer_.erase(0, lf + 1);
      return Error();
    }
    scanned = buffer_.size();
    // Room for the CR LF on top of the longest line we accept.
    if (buffer_.size() > kMaxLineLength + 1) return Error::Fail("response line too long");
    char chunk[4096];
    size_t got = 0;
    if (Error err = read_(chunk, sizeof chunk, &got); err.failed()) return err;
    if (got == 0) return Error::Fail("connection closed by server");
    buffer_.append(chunk, got);
  }
}

Error ReplyReader::ReadReply(Reply* out) {
  Reply reply;
  for (;;) {
    std::string line;
    if (Error err = ReadLine(&line); err.failed()) return err;
    if (line.empty()) return Error::Fail("empty response line");
    if (line.size() < 3) return Error::Fail("short response: " + Quote(line, kMaxShownPeerText));
    // RFC 5321 4.2: the first digit is 2 to 5; 1yz is kept for RFC 2034
    // and never sent by servers, but is a well-formed code all the same.
    if (!IsAsciiDigit(line[0]) || !IsAsciiDigit(line[1]) || !IsAsciiDigit(line[2]) ||
        line[0] < '1' || line[0] > '5') {
      return Error::Fail("invalid response code: " + Quote(line, kMaxShownPeerText));
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // "250" alone is a complete last line (the text is optional).
    char separator = line.size() > 3 ? line[3] : ' ';
    if (separator != ' ' && separator != '-') {
      return Error::Fail("malformed response line: " + Quote(line, kMaxShownPeerText));
    }
    if (!reply.lines.empty() && code != reply.code) {
      return Error::Fail("mismatched response code in multi-line reply: " +
                         Quote(line, kMaxShownPeerText));
    }
    reply.code = code;
    if (reply.lines.size() >= kMaxLines) return Error::Fail("response has too many lines");
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (separator == ' ') break;
  }
  *out = std::move(reply);
  return Error();
}

}  // namespace quillrelay::smtp
