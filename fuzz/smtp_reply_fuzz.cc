// The SMTP reply reader over the fuzzer's bytes, read in pieces cut where
// the fuzzer says. Every reply it accepts must be exactly the next lines of
// the stream (code, separator, text), within the line and reply caps; its
// error text shows that text exactly as the peer-text rule says (controls
// escaped, the LF between lines kept, cut past the cap); it stops with one
// of its documented errors, which quote the line with no control left in it
// and cut it past the cap too; and it never reads on once the stream has
// ended.
//
// Input: one count n (taken modulo 16), n read sizes used in turn with the
// last one repeating (1 to 255; 0 means "as much as asked for"), then the
// stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fuzz_check.h"
#include "peer_text_check.h"
#include "smtp/reply.h"

namespace {

using quillrelay::Error;
using quillrelay::smtp::ReplyReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t ncuts = data[0] % 16;
  if (size < 1 + ncuts) return 0;
  std::vector<size_t> cuts(data + 1, data + 1 + ncuts);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + ncuts, size - 1 - ncuts);

  size_t delivered = 0, reads = 0, reads_after_end = 0;
  ReplyReader reader([&](char* buffer, size_t want, size_t* got) {
    *got = 0;
    ++reads;
    if (delivered == stream.size()) {
      ++reads_after_end;
      return Error();
    }
    size_t n = std::min(want, stream.size() - delivered);
    if (!cuts.empty()) {
      const size_t cut = cuts[std::min(reads - 1, cuts.size() - 1)];
      if (cut != 0) n = std::min(n, cut);
    }
    std::copy_n(stream.data() + delivered, n, buffer);
    delivered += n;
    *got = n;
    return Error();
  });

  // The stream's lines as the reader must see them: split at LF, one CR
  // before it dropped.
  std::vector<std::string_view> lines;
  for (std::string_view rest = stream;;) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(lf + 1);
  }

  size_t next_line = 0;
  Error err;
  for (;;) {
    quillrelay::smtp::Reply reply;
    reply.code = -7;
    err = reader.ReadReply(&reply);
    if (err.failed()) {
      Check(reply.code == -7 && reply.lines.empty());
      break;
    }
    Check(reply.code >= 100 && reply.code <= 599);
    Check(!reply.lines.empty() && reply.lines.size() <= ReplyReader::kMaxLines);
    const std::string code = std::to_string(reply.code);
    for (size_t i = 0; i < reply.lines.size(); ++i) {
      Check(next_line < lines.size());
      std::string_view line = lines[next_line++];
      Check(line.size() <= ReplyReader::kMaxLineLength);
      const bool last = i + 1 == reply.lines.size();
      Check(line.substr(0, 3) == code);
      if (line.size() == 3) {
        Check(last && reply.lines[i].empty());
      } else {
        Check(line[3] == (last ? ' ' : '-'));
        Check(line.substr(4) == reply.lines[i]);
      }
    }
    const std::string error = quillrelay::smtp::ReplyError(reply).text();
    Check(error.substr(0, 4) == code + " ");
    CheckShownExactly(reply.Text(), std::string_view(error).substr(4), true,
                      quillrelay::kMaxShownPeerText);
    CheckNoControls(error, true);
  }

  const std::string& text = err.text();
  Check(text == "connection closed by server" || text == "empty response line" ||
        text == "response line too long" || text == "response has too many lines" ||
        StartsWith(text, "short response: \"") || StartsWith(text, "invalid response code: \"") ||
        StartsWith(text, "malformed response line: \"") ||
        StartsWith(text, "mismatched response code in multi-line reply: \""));
  // A refused line is the first of the failed reply's lines that cannot
  // stand in it; the error quotes that line, cut past the cap, and nothing
  // of it acts on a screen, LF included.
  CheckNoControls(text, false);
  for (std::string_view prefix :
       {"short response: ", "invalid response code: ", "malformed response line: ",
        "mismatched response code in multi-line reply: "}) {
    if (!StartsWith(text, prefix)) continue;
    std::string_view refused;
    bool found = false;
    for (size_t k = next_line; k < lines.size() && !found; ++k) {
      const std::string_view l = lines[k];
      const bool fits = l.size() >= 3 && l[0] >= '1' && l[0] <= '5' && l[1] >= '0' && l[1] <= '9' &&
                        l[2] >= '0' && l[2] <= '9' &&
                        (l.size() == 3 || l[3] == ' ' || l[3] == '-') &&
                        (k == next_line || l.substr(0, 3) == lines[next_line].substr(0, 3));
      if (!fits) {
        refused = l;
        found = true;
      }
    }
    Check(found);
    Check(text.substr(prefix.size()) == quillrelay::Quote(refused, quillrelay::kMaxShownPeerText));
  }
  // The end of the stream is seen once; nothing is read after it.
  Check(reads_after_end <= 1);
  Check(text != "connection closed by server" || delivered == stream.size());
  Check(reads <= stream.size() + 1);
  return 0;
}
