// quillrelay: sends one e-mail described by a Base64 JSON request given as
// argument 1; exit status 0 after a submission, 2 after any failure. With
// the single argument "--version" it prints its version instead.
#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"
#include "base/error.h"
#include "base/version.h"
#include "logs/logs.h"
#include "mail/enviar_correo.h"
#include "os/file.h"
#include "os/process.h"
#include "request/datos_mail.h"
#include "token/obtener_access_token.h"

namespace quillrelay {
namespace {

constexpr int kExitFailure = 2;

[[noreturn]] void AbruptStop(const std::string& text) {
  (void)os::WriteStderr("quillrelay: " + text + "\n");
  os::EndProcess(kExitFailure);
}

[[noreturn]] void Fail(os::File& log, const std::string& msg) {
  logs::Println(log, msg);
  os::EndProcess(kExitFailure);
}

}  // namespace

int Run(os::RawArguments& raw) {
  // The request carries the password: it leaves the process list before
  // the run does anything else, so that a run held up later (a run log
  // another program keeps locked, a slow disk) never shows it. Copied
  // first; the scrub overwrites every copy the process has.
  const std::vector<std::string> arguments = os::CommandLineArguments(raw);
  const bool has_argument = arguments.size() >= 2 && !arguments[1].empty();
  if (has_argument) os::ScrubArgument(raw, 1);

  os::PrepareStandardStreams();

  // "--version" alone names the build and does nothing else: it is decided
  // before the run log is looked for, so that it neither creates nor writes
  // one. No request can be taken for it: '-' is not in the Base64 alphabet
  // (RFC 4648 4). It comes after the scrub only to keep that first, and
  // after the streams are prepared, so that a closed pipe cannot kill it.
  if (arguments.size() == 2 && arguments[1] == "--version") {
    if (!os::WriteStdout("quillrelay " QUILLRELAY_VERSION "\n")) {
      AbruptStop("cannot write to standard output");
    }
    return 0;
  }

  if (!logs::LogExiste()) {
    Error err = logs::CrearArchivoLog();
    if (err.failed()) AbruptStop(err.text());
  }
  std::unique_ptr<os::File> log;
  if (Error err = logs::AbrirLog(&log); err.failed()) {
    AbruptStop("error opening file: " + err.text());
  }

  if (!has_argument) Fail(*log, "no se encontro parametro b64");
  const std::string& base = arguments[1];

  DatosMail request;
  if (Error err = CargarDatosMail(request, base); err.failed()) {
    Fail(*log, "TomarDatosMail() Error: " + err.text());
  }
  if (Error err = ValidarCorreo(request); err.failed()) {
    Fail(*log, "ValidarCorreo() Error: " + err.text());
  }
  if (request.Oauth) {
    if (Error err = ObtenerAccessToken(request); err.failed()) {
      Fail(*log, "ObtenerAccessToken() Error: " + err.text());
    }
  }
  if (Error err = EnviarCorreo(request); err.failed()) {
    Fail(*log, "EnviarCorreo() Error: " + err.text());
  }
  (void)log->Close();
  return 0;
}

}  // namespace quillrelay
