// Random requests composed and written to memory: never a crash, always CR LF
// lines (no lone CR or LF anywhere) of at most 998 octets, and after a
// failure no closing boundary. A message written whole is read back: the
// Subject's encoded words, the quoted-printable body and each attachment's
// Base64 give exactly what went in (the body with its line breaks as CR LF);
// the Subject is written plain exactly when it needs no encoding and no
// word of it is too long for a line; each attachment's two headers give the
// same name, in RFC 2231 sections of lines of at most 78 octets exactly
// when the quoted form would make either line too long.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/ascii.h"
#include "base/byte_sink.h"
#include "codec/base64.h"
#include "codec/encoded_word.h"
#include "mail/enviar_correo.h"
#include "mail/message.h"
#include "os/memory_file_testing.h"

namespace {

using quillrelay::Error;
using quillrelay::os::memory_file_testing::MemoryFile;

struct FuzzEntry {
  std::string data;
  bool fail_open = false;
  bool fail_read = false;
  size_t step = 1;
};

class FuzzEnvironment : public quillrelay::mail::MailEnvironment {
 public:
  quillrelay::os::LocalTime Now() override { return {}; }
  Error Random(unsigned char* out, size_t size) override {
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 37 + 11);
    return Error();
  }
  Error HostName(std::string* out) override {
    *out = "fuzzhost";
    return Error();
  }
  Error StatFile(const std::string& path) override {
    return files.count(path) ? Error() : Error::Fail("stat " + path + ": no such file");
  }
  Error OpenRead(const std::string& path, std::unique_ptr<quillrelay::os::File>* out) override {
    const FuzzEntry& e = files.at(path);
    if (e.fail_open) return Error::Fail("open " + path + ": permission denied");
    *out = std::make_unique<MemoryFile>(e.data, e.fail_read, e.step);
    return Error();
  }
  const quillrelay::mail::MediaTypeTable& MediaTypes() override { return types_; }

  std::map<std::string, FuzzEntry> files;

 private:
  quillrelay::mail::MediaTypeTable types_;
};

void CheckLines(const std::string& out) {
  size_t line_start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) std::abort();
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
    // RFC 5322 2.1.1: 998 octets a line, CR LF not counted.
    if (out[i] == '\r') {
      if (i - line_start > 998) std::abort();
      line_start = i + 2;
    }
  }
  if (out.size() - line_start > 998) std::abort();
}

// "=XX" escapes; "_" stands for a space in encoded words (RFC 2047 4.2),
// "=" CR LF is a soft break in bodies (RFC 2045 6.7).
std::string DecodeQ(std::string_view in, bool word) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '_' && word) {
      out += ' ';
    } else if (in[i] == '=') {
      if (!word && in.substr(i, 3) == "=\r\n") {
        i += 2;
        continue;
      }
      if (i + 2 >= in.size()) std::abort();
      // The writer uses upper case only: a lower-case digit is a fault.
      using quillrelay::HexCase;
      int hi = quillrelay::HexDigitValue(in[i + 1], HexCase::kUpperOnly);
      int lo = quillrelay::HexDigitValue(in[i + 2], HexCase::kUpperOnly);
      if (hi < 0 || lo < 0) std::abort();
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The value of header `name` in `head`, unfolded, without the blank after
// the colon (which a fold may replace: "Subject:" CR LF " =?...").
std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t at =
      head.compare(0, name.size() + 1, name + ":") == 0 ? 0 : head.find("\r\n" + name + ":");
  if (at == std::string::npos) std::abort();
  at += (at == 0 ? 0 : 2) + name.size() + 1;
  std::string value;
  for (;;) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) std::abort();
    value.append(head, at, end - at);
    if (end + 2 >= head.size() || head[end + 2] != ' ') break;
    value += ' ';
    at = end + 3;
  }
  if (value.empty() || value[0] != ' ') std::abort();
  return value.substr(1);
}

std::string CrLfLines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out += "\r\n";
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when a text goes out plain: nothing in it needs encoding and each of
// its blank-separated words fits behind the blank of a continuation line.
bool WrittenPlain(std::string_view text) {
  if (quillrelay::codec::NeedsWordEncoding(text)) return false;
  for (;;) {
    size_t space = text.find(' ');
    if (text.substr(0, space).size() > 997) return false;
    if (space == std::string_view::npos) return true;
    text.remove_prefix(space + 1);
  }
}

// Q-encoded words labelled UTF-8, one blank apart, decoded and joined.
std::string DecodeWords(std::string_view value) {
  std::string decoded;
  size_t at = 0;
  while (at <= value.size()) {
    size_t space = value.find(' ', at);
    std::string_view word =
        value.substr(at, space == std::string::npos ? std::string::npos : space - at);
    if (word.size() > 75 || word.size() < 12 || word.substr(0, 10) != "=?UTF-8?q?" ||
        word.substr(word.size() - 2) != "?=") {
      std::abort();
    }
    decoded += DecodeQ(word.substr(10, word.size() - 12), true);
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return decoded;
}

struct PartName {
  std::string value;      // decoded
  bool sections = false;  // written as RFC 2231 continuations
  std::string type;       // what precedes the parameter: "attachment", a media type
};

// The `param` of part header `header` in `head` (the part's header lines,
// each ending with CR LF).
PartName ReadPartName(std::string_view head, const std::string& header, const std::string& param) {
  size_t at = head.compare(0, header.size() + 2, header + ": ") == 0
                  ? 0
                  : head.find("\r\n" + header + ": ");
  if (at == std::string::npos) std::abort();
  at += (at == 0 ? 0 : 2) + header.size() + 2;
  size_t end = head.find("\r\n", at);
  std::string_view first = head.substr(at, end - at);
  PartName name;
  const std::string quoted = "; " + param + "=\"";
  size_t q = first.find(quoted);
  if (q != std::string_view::npos) {
    name.type = std::string(first.substr(0, q));
    std::string_view value = first.substr(q + quoted.size());
    if (value.empty() || value.back() != '"') std::abort();
    value.remove_suffix(1);
    if (value.find('"') != std::string_view::npos) std::abort();
    name.value = value.substr(0, 2) == "=?" ? DecodeWords(value) : std::string(value);
    if (end + 2 < head.size() && head[end + 2] == ' ') std::abort();
    return name;
  }
  if (first.empty() || first.back() != ';') std::abort();
  name.type = std::string(first.substr(0, first.size() - 1));
  name.sections = true;
  for (int n = 0;; ++n) {
    if (end + 2 >= head.size() || head[end + 2] != ' ') std::abort();
    size_t line = end + 2;
    end = head.find("\r\n", line);
    std::string_view text = head.substr(line, end - line);
    if (text.size() > 78) std::abort();
    std::string key = " " + param + "*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : "");
    if (text.substr(0, key.size()) != key) std::abort();
    text.remove_prefix(key.size());
    bool last = text.empty() || text.back() != ';';
    if (!last) text.remove_suffix(1);
    if (text.empty()) std::abort();
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '%') {
        using quillrelay::HexCase;
        int hi =
            i + 2 < text.size() ? quillrelay::HexDigitValue(text[i + 1], HexCase::kUpperOnly) : -1;
        int lo =
            i + 2 < text.size() ? quillrelay::HexDigitValue(text[i + 2], HexCase::kUpperOnly) : -1;
        if (hi < 0 || lo < 0) std::abort();
        name.value += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else if (quillrelay::IsAsciiLetter(c) || quillrelay::IsAsciiDigit(c) || c == '-' ||
                 c == '.' || c == '_' || c == '~') {
        name.value += c;
      } else {
        std::abort();
      }
    }
    if (last) break;
  }
  if (end + 2 < head.size() && head[end + 2] == ' ') std::abort();
  return name;
}

void CheckPartNames(std::string_view head) {
  PartName disposition = ReadPartName(head, "Content-Disposition", "filename");
  PartName type = ReadPartName(head, "Content-Type", "name");
  if (disposition.type != "attachment" || disposition.value != type.value ||
      disposition.sections != type.sections) {
    std::abort();
  }
  // Sections exactly when a quoted name would take a line past 998 octets.
  const std::string written = quillrelay::codec::EncodeHeaderText(
      quillrelay::codec::WordEncoding::kQ, "UTF-8", disposition.value);
  const bool too_long =
      std::string("Content-Disposition: attachment; filename=\"").size() + written.size() + 1 >
          998 ||
      std::string("Content-Type: ").size() + type.type.size() + std::string("; name=\"").size() +
              written.size() + 1 >
          998;
  if (too_long != disposition.sections) std::abort();
}

void CheckReadsBack(const std::string& out, const quillrelay::DatosMail& request,
                    const std::map<std::string, FuzzEntry>& files) {
  const size_t head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  const std::string head = out.substr(0, head_end + 2);

  const std::string subject = HeaderValue(head, "Subject");
  if (WrittenPlain(request.Subject)) {
    if (subject != request.Subject) std::abort();
  } else {
    // Encoded words one space apart; the space between two words is not
    // part of the text (RFC 2047 6.2).
    if (DecodeWords(subject) != request.Subject) std::abort();
  }

  std::vector<std::string> attached;
  for (const std::string& path : request.Files) {
    if (files.count(path)) attached.push_back(files.at(path).data);
  }
  if (attached.empty()) {
    if (DecodeQ(std::string_view(out).substr(head_end + 4), false) != CrLfLines(request.Body))
      std::abort();
    return;
  }
  const std::string boundary = [&] {
    std::string type = HeaderValue(head, "Content-Type");
    size_t b = type.find("boundary=");
    if (b == std::string::npos) std::abort();
    return type.substr(b + 9);
  }();
  // The boundary is random in a real run, so no body holds it; here the
  // random bytes are fixed and the fuzzer learns them. A body that spells
  // it out cannot be split back into parts.
  if (request.Body.find(boundary) != std::string::npos) return;
  const std::string delimiter = "\r\n--" + boundary;
  // The body part, then one part per attachment, then the close delimiter.
  std::vector<std::string_view> parts;
  size_t at = out.find("--" + boundary + "\r\n", head_end);
  if (at != head_end + 4) std::abort();
  at += boundary.size() + 4;
  for (;;) {
    size_t next = out.find(delimiter, at);
    if (next == std::string::npos) std::abort();
    parts.push_back(std::string_view(out).substr(at, next - at));
    at = next + delimiter.size();
    if (out.compare(at, 4, "--\r\n") == 0) break;
    if (out.compare(at, 2, "\r\n") != 0) std::abort();
    at += 2;
  }
  if (at + 4 != out.size() || parts.size() != attached.size() + 1) std::abort();
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t body = parts[i].find("\r\n\r\n");
    if (body == std::string::npos) std::abort();
    std::string_view content = parts[i].substr(body + 4);
    if (i == 0) {
      if (DecodeQ(content, false) != CrLfLines(request.Body)) std::abort();
      continue;
    }
    CheckPartNames(parts[i].substr(0, body + 2));
    std::string joined, bytes;
    for (char c : content) {
      if (c != '\r' && c != '\n') joined += c;
    }
    if (quillrelay::codec::Base64Decode(joined, &bytes).failed() || bytes != attached[i - 1])
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzEnvironment env;
  quillrelay::DatosMail request;
  // Long enough for words and names past a line's 998 octets.
  request.From = in.ConsumeRandomLengthString(1100);
  request.To = in.ConsumeRandomLengthString(64);
  request.Cc = in.ConsumeRandomLengthString(128);
  request.Bcc = in.ConsumeRandomLengthString(64);
  request.Subject = in.ConsumeRandomLengthString(2100);
  int files = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < files; ++i) {
    std::string path = in.ConsumeRandomLengthString(1100);
    FuzzEntry entry;
    entry.fail_open = in.ConsumeBool();
    entry.fail_read = in.ConsumeBool();
    entry.step = in.ConsumeIntegralInRange<size_t>(1, 300);
    entry.data = in.ConsumeRandomLengthString(4096);
    if (in.ConsumeBool()) env.files[path] = entry;  // else: dropped at composition
    request.Files.push_back(path);
  }
  request.Body = in.ConsumeRemainingBytesAsString();

  std::unique_ptr<quillrelay::mail::Message> m;
  if (quillrelay::mail::ComposeMessage(request, env, &m).failed()) {
    // Most random addresses fail; keep the rest of the record and write it
    // with addresses that parse.
    request.From = "Remitente <from@example.com>";
    request.To = "to@example.com";
    request.Cc.clear();
    request.Bcc.clear();
    if (quillrelay::mail::ComposeMessage(request, env, &m).failed()) std::abort();
  }
  quillrelay::StringSink sink;
  int64_t written = 0;
  Error err = m->WriteTo(sink, &written);
  const std::string& out = sink.data();
  if (written != static_cast<int64_t>(out.size())) std::abort();
  CheckLines(out);
  if (err.failed()) {
    if (err.text().rfind("failed to write due to previous error: bodyWriter function: ", 0) != 0) {
      std::abort();
    }
    // Nothing after the failed attachment's part headers.
    if (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
    return 0;
  }
  CheckReadsBack(out, request, env.files);
  return 0;
}
