// The DATA stream: message bytes in, the SMTP transparency rule of RFC 5321
// section 4.5.2 applied, large writes out.
#ifndef QUILLRELAY_SMTP_DATA_WRITER_H_
#define QUILLRELAY_SMTP_DATA_WRITER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/byte_sink.h"
#include "base/error.h"

namespace quillrelay::smtp {

// Sends a line feed without a carriage return before it as CR LF, doubles a
// "." at the start of a line, and on Close completes the last line and adds
// the end-of-data line ".". Output is collected and passed to `out` in
// writes of at least `buffer_size` bytes (the last one may be shorter and
// carries the end-of-data line). `out` must remain live while this writer
// is in use. After a failed write the writer refuses everything.
class DataWriter : public ByteSink {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  explicit DataWriter(ByteSink* out, size_t buffer_size = kDefaultBufferSize);

  // The buffer size for a sink that prefers writes of `preferred_write`
  // bytes (ByteSink::PreferredWriteSize; 0 for none): at most half of it,
  // so that the blocks of wire lines a writer gathers to that size still
  // pass the buffer by, and never more than the default.
  static size_t BufferSizeFor(size_t preferred_write);

  // The sink's: whoever writes here feeds it.
  size_t PreferredWriteSize() const override { return out_->PreferredWriteSize(); }

  Error Write(std::string_view data) override;

  // Wire lines need neither rule: when they start at the start of a line,
  // they are passed on without being looked at, and what is not needed to
  // fill the buffer up goes to `out` straight from `data` (a write of at
  // least `buffer_size` bytes, or else it is buffered as usual). Elsewhere
  // they are written like any other data.
  Error WriteWireLines(std::string_view data) override;

  // Ends the data: completes the last line, adds ".\r\n" and flushes.
  Error Close();

 private:
  Error Flush();

  ByteSink* out_;
  size_t buffer_size_;
  std::string buffer_;
  bool at_line_start_ = true;
  bool after_cr_ = false;
  Error failed_;
};

}  // namespace quillrelay::smtp

#endif  // QUILLRELAY_SMTP_DATA_WRITER_H_
