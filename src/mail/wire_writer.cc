#include "mail/wire_writer.h"

#include <algorithm>
#include <cstring>

namespace quillrelay::mail {

namespace {

size_t BlockSizeFor(size_t preferred_write) {
  const size_t write = preferred_write == 0 ? WireWriter::kDefaultWriteSize
                                            : std::clamp(preferred_write, WireWriter::kMinWriteSize,
                                                         WireWriter::kMaxWriteSize);
  return write + WireWriter::kHeadroom;
}

}  // namespace

WireWriter::WireWriter(ByteSink& sink)
    : sink_(sink),
      block_size_(BlockSizeFor(sink.PreferredWriteSize())),
      block_(new char[block_size_]) {}

Error WireWriter::Flush() {
  if (used_ == 0 || sink_failed_) return error_;
  Error err;
  if (lines_from_ > 0) {
    err = sink_.Write(std::string_view(block_.get(), lines_from_));
    if (err.ok()) written_ += static_cast<int64_t>(lines_from_);
  }
  if (err.ok() && lines_from_ < used_) {
    err = sink_.WriteWireLines(std::string_view(block_.get() + lines_from_, used_ - lines_from_));
    if (err.ok()) written_ += static_cast<int64_t>(used_ - lines_from_);
  }
  if (err.failed()) {
    error_ = err;
    sink_failed_ = true;
  }
  used_ = 0;
  lines_from_ = 0;
  return err;
}

Error WireWriter::Write(std::string_view data) {
  if (sink_failed_) return error_;
  if (error_.failed()) {
    error_ = Wrap("failed to write due to previous error", error_);
    return error_;
  }
  // Text after wire lines would have to join them on the slow road: the
  // lines go first, on their own.
  if (lines_from_ < used_ && !data.empty() && Flush().failed()) return error_;
  while (!data.empty()) {
    if (used_ == block_size_ && Flush().failed()) return error_;
    size_t take = std::min(data.size(), block_size_ - used_);
    std::memcpy(block_.get() + used_, data.data(), take);
    used_ += take;
    lines_from_ = used_;
    data.remove_prefix(take);
  }
  return Error();
}

char* WireWriter::Reserve(size_t size) {
  if (error_.failed()) return nullptr;
  if (used_ + size > block_size_ && Flush().failed()) return nullptr;
  return block_.get() + used_;
}

void WireWriter::Commit(size_t size) {
  // Whatever lines came before are written as text with these bytes.
  used_ += size;
  lines_from_ = used_;
}

// lines_from_ stays where it is: it already marks the start of the run of
// lines these bytes extend, or the end of the text they follow.
void WireWriter::CommitLines(size_t size) { used_ += size; }

void WireWriter::Fail(const Error& error) {
  if (error_.failed()) return;
  if (Flush().failed()) return;
  error_ = error;
}

Error WireWriter::Finish() {
  if (error_.failed()) return error_;
  return Flush();
}

}  // namespace quillrelay::mail
