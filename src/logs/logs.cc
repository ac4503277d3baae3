#include "logs/logs.h"

#include <cstdio>

#include "os/process.h"

namespace quillrelay::logs {

bool LogExiste() {
  // Any answer other than "not there" means creating it is not our job:
  // the open that follows reports what is really wrong.
  return os::Stat(kLogFileName) != os::StatResult::kNotFound;
}

Error CrearArchivoLog() { return os::CreateFile(kLogFileName); }

Error AbrirLog(std::unique_ptr<os::File>* f) { return os::OpenAppend(kLogFileName, f); }

std::string FormatLine(const os::LocalTime& t, std::string_view msg) {
  char header[64];
  std::snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line(header);
  line += msg;
  line += '\n';
  return line;
}

void Println(os::File& f, std::string_view msg) {
  std::string line = FormatLine(os::Now(), msg);
  // The file first, the only lasting trace: standard error can block for
  // good (a caller that never drains its pipe) or be gone (a detached
  // process), and neither may keep the line out of the file.
  (void)f.Write(line);
  (void)os::WriteStderr(line);
}

}  // namespace quillrelay::logs
