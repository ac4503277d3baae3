// WireWriter: the message writer's output stage. It gathers the message in
// large blocks before passing them to the sink, and it keeps the writer's
// error state. Bytes committed as wire lines (CommitLines) reach the sink
// through its WriteWireLines, the rest through Write.
#ifndef QUILLRELAY_MAIL_WIRE_WRITER_H_
#define QUILLRELAY_MAIL_WIRE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/byte_sink.h"
#include "base/error.h"

namespace quillrelay::mail {

// Two states of failure, kept apart:
// - The sink failed: that error is returned as it is from then on, and
//   nothing more is attempted.
// - Content production failed (Fail): everything gathered so far is passed
//   on, and every later Write is refused with "failed to write due to
//   previous error: %w" around the error so far, which the refusal replaces.
// `sink` must remain live while the writer is in use.
class WireWriter : public ByteSink {
 public:
  // What the block gathers for one write: the sink's preferred write size
  // (ByteSink::PreferredWriteSize) held within [kMinWriteSize,
  // kMaxWriteSize], or kDefaultWriteSize when it has none. The default is
  // small enough for the block to come from the heap (glibc maps requests
  // of 128 KiB and more afresh, each page of them new to the process) and
  // to stay in the CPU's cache between encoding and sending.
  static constexpr size_t kDefaultWriteSize = 80 * 1024;
  static constexpr size_t kMinWriteSize = 4 * 1024;
  static constexpr size_t kMaxWriteSize = 1024 * 1024;
  // The block holds a write and this much more: room for the text that goes
  // out with the first lines of an attachment, its part's headers.
  static constexpr size_t kHeadroom = 2 * 1024;

  // The block is sized once, from `sink`'s preference.
  explicit WireWriter(ByteSink& sink);
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  Error Write(std::string_view data) override;

  // The write size chosen, and the block's size (write_size() + kHeadroom).
  size_t write_size() const { return block_size_ - kHeadroom; }
  size_t block_size() const { return block_size_; }

  // Room for `size` bytes (at most block_size()) to be filled in place and
  // then committed; null once the writer has failed.
  char* Reserve(size_t size);
  void Commit(size_t size);
  // Commits what was filled in as whole lines in wire form, as
  // ByteSink::WriteWireLines describes them.
  void CommitLines(size_t size);

  // Records a failure of content production, after passing on what has
  // been gathered.
  void Fail(const Error& error);

  // Passes on what is gathered; the writer's error, if any.
  Error Finish();

  bool failed() const { return error_.failed(); }
  const Error& error() const { return error_; }
  // Bytes the sink has accepted.
  int64_t written() const { return written_; }

 private:
  Error Flush();

  ByteSink& sink_;
  size_t block_size_;
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
  // Where the wire lines at the end of the block begin; used_ when the
  // block ends with other bytes. Lines are only ever the block's tail:
  // other bytes after them start a new block.
  size_t lines_from_ = 0;
  int64_t written_ = 0;
  Error error_;
  bool sink_failed_ = false;
};

}  // namespace quillrelay::mail

#endif  // QUILLRELAY_MAIL_WIRE_WRITER_H_
