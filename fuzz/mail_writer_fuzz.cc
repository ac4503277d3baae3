// Random requests composed and written to memory: never a crash, always CR LF
// lines (no lone CR or LF anywhere), and after a failure no closing boundary.
// A message written whole is read back: the Subject's encoded words, the
// quoted-printable body and each attachment's Base64 give exactly what went
// in (the body with its line breaks as CR LF).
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
    for (size_t i = 0; i < size; ++i)
      out[i] = static_cast<unsigned char>(i * 37 + 11);
    return Error();
  }
  Error HostName(std::string* out) override {
    *out = "fuzzhost";
    return Error();
  }
  Error StatFile(const std::string& path) override {
    return files.count(path) ? Error()
                             : Error::Fail("stat " + path + ": no such file");
  }
  Error OpenRead(const std::string& path,
                 std::unique_ptr<quillrelay::os::File>* out) override {
    const FuzzEntry& e = files.at(path);
    if (e.fail_open) return Error::Fail("open " + path + ": permission denied");
    *out = std::make_unique<MemoryFile>(e.data, e.fail_read, e.step);
    return Error();
  }
  const quillrelay::mail::MediaTypeTable& MediaTypes() override {
    return types_;
  }

  std::map<std::string, FuzzEntry> files;

 private:
  quillrelay::mail::MediaTypeTable types_;
};

void CheckLines(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n'))
      std::abort();
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
  }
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
  size_t at = head.compare(0, name.size() + 1, name + ":") == 0
                  ? 0
                  : head.find("\r\n" + name + ":");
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

void CheckReadsBack(const std::string& out, const quillrelay::DatosMail& request,
                    const std::map<std::string, FuzzEntry>& files) {
  const size_t head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  const std::string head = out.substr(0, head_end + 2);

  const std::string subject = HeaderValue(head, "Subject");
  if (!quillrelay::codec::NeedsWordEncoding(request.Subject)) {
    if (subject != request.Subject) std::abort();
  } else {
    // Encoded words one space apart; the space between two words is not
    // part of the text (RFC 2047 6.2).
    std::string decoded;
    size_t at = 0;
    while (at <= subject.size()) {
      size_t space = subject.find(' ', at);
      std::string_view word = std::string_view(subject).substr(
          at, space == std::string::npos ? std::string::npos : space - at);
      if (word.size() > 75 || word.substr(0, 10) != "=?UTF-8?q?" ||
          word.substr(word.size() - 2) != "?=") {
        std::abort();
      }
      decoded += DecodeQ(word.substr(10, word.size() - 12), true);
      if (space == std::string::npos) break;
      at = space + 1;
    }
    if (decoded != request.Subject) std::abort();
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
  request.From = in.ConsumeRandomLengthString(64);
  request.To = in.ConsumeRandomLengthString(64);
  request.Cc = in.ConsumeRandomLengthString(128);
  request.Bcc = in.ConsumeRandomLengthString(64);
  request.Subject = in.ConsumeRandomLengthString(256);
  int files = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < files; ++i) {
    std::string path = in.ConsumeRandomLengthString(32);
    FuzzEntry entry;
    entry.fail_open = in.ConsumeBool();
    entry.fail_read = in.ConsumeBool();
    entry.step = in.ConsumeIntegralInRange<size_t>(1, 300);
    entry.data = in.ConsumeRandomLengthString(4096);
    if (in.ConsumeBool())
      env.files[path] = entry;  // else: dropped at composition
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
    if (quillrelay::mail::ComposeMessage(request, env, &m).failed())
      std::abort();
  }
  quillrelay::StringSink sink;
  int64_t written = 0;
  Error err = m->WriteTo(sink, &written);
  const std::string& out = sink.data();
  if (written != static_cast<int64_t>(out.size())) std::abort();
  CheckLines(out);
  if (err.failed()) {
    if (err.text().rfind(
            "failed to write due to previous error: bodyWriter function: ",
            0) != 0) {
      std::abort();
    }
    // Nothing after the failed attachment's part headers.
    if (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0)
      std::abort();
    return 0;
  }
  CheckReadsBack(out, request, env.files);
  return 0;
}
