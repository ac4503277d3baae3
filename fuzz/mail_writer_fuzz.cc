// Random requests composed and written to memory: never a crash, always CR LF
// lines (no lone CR or LF anywhere), and after a failure no closing boundary.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "byte_sink.h"
#include "mail/message.h"

namespace {

using quillrelay::Error;

class FuzzFile : public quillrelay::platform::File {
 public:
  FuzzFile(std::string data, bool fail_read, size_t step)
      : data_(std::move(data)), fail_read_(fail_read), step_(step) {}
  Error Write(std::string_view) override {
    return Error::Fail("write: not open for writing");
  }
  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (pos_ == data_.size() && fail_read_)
      return Error::Fail("read: input/output error");
    // Short reads of varying size, as pipes and network file systems give.
    *got = std::min({size, step_, data_.size() - pos_});
    data_.copy(buffer, *got, pos_);
    pos_ += *got;
    return Error();
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_read_;
  size_t step_;
};

struct FuzzEntry {
  std::string data;
  bool fail_open = false;
  bool fail_read = false;
  size_t step = 1;
};

class FuzzEnvironment : public quillrelay::mail::MailEnvironment {
 public:
  quillrelay::platform::LocalTime Now() override { return {}; }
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
                 std::unique_ptr<quillrelay::platform::File>* out) override {
    const FuzzEntry& e = files.at(path);
    if (e.fail_open) return Error::Fail("open " + path + ": permission denied");
    *out = std::make_unique<FuzzFile>(e.data, e.fail_read, e.step);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzEnvironment env;
  quillrelay::DatosMail datos;
  datos.From = in.ConsumeRandomLengthString(64);
  datos.To = in.ConsumeRandomLengthString(64);
  datos.Cc = in.ConsumeRandomLengthString(128);
  datos.Bcc = in.ConsumeRandomLengthString(64);
  datos.Subject = in.ConsumeRandomLengthString(256);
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
    datos.Files.push_back(path);
  }
  datos.Body = in.ConsumeRemainingBytesAsString();

  std::unique_ptr<quillrelay::mail::Message> m;
  if (quillrelay::mail::ComponerMensaje(datos, env, &m).failed()) {
    // Most random addresses fail; keep the rest of the record and write it
    // with addresses that parse.
    datos.From = "Remitente <from@example.com>";
    datos.To = "to@example.com";
    datos.Cc.clear();
    datos.Bcc.clear();
    if (quillrelay::mail::ComponerMensaje(datos, env, &m).failed())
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
  }
  return 0;
}
