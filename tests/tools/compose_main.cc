// quillrelay_compose: test-only. Reads a mail request document (JSON, the
// same keys as the product's argument once out of Base64) from the file
// named by argument 1, composes the message with the real platform and
// writes its wire form to standard output. On failure: the error text on
// standard error and exit status 1.
#include <memory>
#include <string>

#include "base/byte_sink.h"
#include "base/error.h"
#include "mail/enviar_correo.h"
#include "mail/message.h"
#include "os/file.h"
#include "os/process.h"
#include "request/datos_mail.h"
#include "request/datos_mail_json.h"

namespace quillrelay {
namespace {

class StdoutSink : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    if (!os::WriteStdout(data)) return Error::Fail("write: standard output");
    return Error();
  }
};

Error ReadWholeFile(const std::string& path, std::string* out) {
  std::unique_ptr<os::File> file;
  if (Error err = os::OpenRead(path, &file); err.failed()) return err;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (Error err = file->Read(buffer, sizeof buffer, &got); err.failed()) return err;
    if (got == 0) return Error();
    out->append(buffer, got);
  }
}

int Fail(const Error& err) {
  os::WriteStderr("quillrelay_compose: " + err.text() + "\n");
  return 1;
}

int Run(int argc, char** argv) {
  os::PrepareStandardStreams();
  if (argc != 2) {
    os::WriteStderr("usage: quillrelay_compose REQUEST.json > message.eml\n");
    return 1;
  }
  std::string json;
  if (Error err = ReadWholeFile(argv[1], &json); err.failed()) return Fail(err);
  DatosMail request;
  if (Error err = request::DecodeDatosMail(json, request); err.failed()) return Fail(err);
  std::unique_ptr<mail::Message> message;
  if (Error err = mail::ComposeMessage(request, &message); err.failed()) return Fail(err);
  StdoutSink out;
  int64_t written = 0;
  if (Error err = message->WriteTo(out, &written); err.failed()) return Fail(err);
  return 0;
}

}  // namespace
}  // namespace quillrelay

int main(int argc, char** argv) { return quillrelay::Run(argc, argv); }
