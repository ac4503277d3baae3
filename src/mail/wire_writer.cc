#include "mail/wire_writer.h"

#include <algorithm>
#include <cstring>

namespace quillrelay::mail {

WireWriter::WireWriter(ByteSink& sink)
    : sink_(sink), block_(new char[kBlockSize]) {}

Error WireWriter::Flush() {
  if (used_ == 0 || sink_failed_) return error_;
  Error err = sink_.Write(std::string_view(block_.get(), used_));
  if (err.failed()) {
    error_ = err;
    sink_failed_ = true;
  } else {
    written_ += static_cast<int64_t>(used_);
  }
  used_ = 0;
  return err;
}

Error WireWriter::Write(std::string_view data) {
  if (sink_failed_) return error_;
  if (error_.failed()) {
    error_ = Wrap("failed to write due to previous error", error_);
    return error_;
  }
  while (!data.empty()) {
    if (used_ == kBlockSize && Flush().failed()) return error_;
    size_t take = std::min(data.size(), kBlockSize - used_);
    std::memcpy(block_.get() + used_, data.data(), take);
    used_ += take;
    data.remove_prefix(take);
  }
  return Error();
}

char* WireWriter::Reserve(size_t size) {
  if (error_.failed()) return nullptr;
  if (used_ + size > kBlockSize && Flush().failed()) return nullptr;
  return block_.get() + used_;
}

void WireWriter::Commit(size_t size) { used_ += size; }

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
