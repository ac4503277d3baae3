// ByteSink: where a writer puts bytes (the SMTP DATA stream, a file, a
// buffer in tests). A failed Write leaves the sink unusable.
#ifndef QUILLRELAY_BASE_BYTE_SINK_H_
#define QUILLRELAY_BASE_BYTE_SINK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(std::string_view data) = 0;

  // Writes `data` that is already in the form a line-oriented transport
  // sends: whole lines, each ending with CR LF, no other CR or LF in them,
  // and none starting with ".". A sink that would otherwise scan or
  // rewrite its input (the SMTP DATA stream) may pass such bytes on as
  // they are; by default they are written like any others.
  virtual Error WriteWireLines(std::string_view data) { return Write(data); }

  // The size of write this sink takes best, for a writer that gathers its
  // output into blocks (as st_blksize is for a file); 0 when it has no
  // preference of its own and the writer's default serves.
  virtual size_t PreferredWriteSize() const { return 0; }
};

// Collects everything in memory; for tests and small messages.
class StringSink : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    data_.append(data);
    return Error();
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace quillrelay

#endif  // QUILLRELAY_BASE_BYTE_SINK_H_
