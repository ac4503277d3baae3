// The run log: quillrelay.log in the working directory, one line per failed
// run, each line echoed on standard error.
#ifndef QUILLRELAY_LOGS_LOGS_H_
#define QUILLRELAY_LOGS_LOGS_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/clock.h"
#include "os/file.h"

namespace quillrelay::logs {

inline constexpr char kLogFileName[] = "quillrelay.log";

// False only when the file, or a directory on its path, does not exist.
bool LogExiste();

// Creates the file empty (0666 before umask), never truncating one that
// appeared meanwhile, and closes it. "open quillrelay.log: <description>".
Error CrearArchivoLog();

// Opens the run log for appending, shared, creating it when missing.
Error AbrirLog(std::unique_ptr<os::File>* f);

// "YYYY/MM/DD hh:mm:ss " + msg + "\n".
std::string FormatLine(const os::LocalTime& t, std::string_view msg);

// Appends the line to `f` (borrowed; the caller keeps it open) in one
// write, then writes the same bytes to standard error. Failures are not
// reported; the file gets the line whatever becomes of standard error
// (closed, failing, or a pipe nobody drains, where the write blocks).
void Println(os::File& f, std::string_view msg);

}  // namespace quillrelay::logs

#endif  // QUILLRELAY_LOGS_LOGS_H_
