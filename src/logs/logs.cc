#include "logs/logs.h"

#include <cstdio>

#include "platform/console.h"

namespace quillrelay::logs {

bool LogExiste() {
  // Any answer other than "not there" means creating it is not our job:
  // the open that follows reports what is really wrong.
  return platform::Stat(kArchivoLog) != platform::StatResult::kNotFound;
}

Error CrearArchivoLog() { return platform::CreateFile(kArchivoLog); }

Error AbrirLog(std::unique_ptr<platform::File>* f) {
  return platform::OpenAppend(kArchivoLog, f);
}

std::string FormatLine(const platform::LocalTime& t, std::string_view msg) {
  char header[64];
  std::snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  std::string line(header);
  line += msg;
  line += '\n';
  return line;
}

void Println(platform::File& f, std::string_view msg) {
  std::string line = FormatLine(platform::Now(), msg);
  // The file first, the only lasting trace: standard error can block for
  // good (a caller that never drains its pipe) or be gone (a detached
  // process), and neither may keep the line out of the file.
  (void)f.Write(line);
  (void)platform::WriteStderr(line);
}

}  // namespace quillrelay::logs
