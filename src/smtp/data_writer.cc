#include "smtp/data_writer.h"

#include <algorithm>

namespace quillrelay::smtp {

size_t DataWriter::BufferSizeFor(size_t preferred_write) {
  if (preferred_write == 0) return kDefaultBufferSize;
  return std::clamp(preferred_write / 2, size_t{1}, kDefaultBufferSize);
}

DataWriter::DataWriter(ByteSink* out, size_t buffer_size) : out_(out), buffer_size_(buffer_size) {
  buffer_.reserve(buffer_size_ + buffer_size_ / 8);
}

Error DataWriter::Write(std::string_view data) {
  if (failed_.failed()) return failed_;
  size_t i = 0;
  while (i < data.size()) {
    const char c = data[i];
    if (c == '\n') {
      // A bare line feed becomes CR LF: RFC 5321 2.3.8 allows no other
      // line end on the wire.
      buffer_ += after_cr_ ? "\n" : "\r\n";
      at_line_start_ = true;
      after_cr_ = false;
      ++i;
    } else if (c == '.' && at_line_start_) {
      // RFC 5321 4.5.2: a line starting with "." would otherwise end the
      // data early, or lose its first dot at the server.
      buffer_ += "..";
      at_line_start_ = false;
      after_cr_ = false;
      ++i;
    } else {
      // Copy the rest of the line in one piece, up to the buffer's size.
      size_t end = data.find('\n', i);
      if (end == std::string_view::npos) end = data.size();
      end = std::min(end, i + (buffer_size_ - buffer_.size()));
      buffer_.append(data.substr(i, end - i));
      at_line_start_ = false;
      after_cr_ = data[end - 1] == '\r';
      i = end;
    }
    if (buffer_.size() >= buffer_size_) {
      if (Error err = Flush(); err.failed()) return err;
    }
  }
  return Error();
}

Error DataWriter::WriteWireLines(std::string_view data) {
  if (failed_.failed()) return failed_;
  if (!at_line_start_) return Write(data);
  // Top the buffer up first, so that every write but the last still
  // carries at least buffer_size_ bytes; the rest need not be copied.
  if (!buffer_.empty()) {
    size_t take = std::min(data.size(), buffer_size_ - buffer_.size());
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buffer_.size() >= buffer_size_) {
      if (Error err = Flush(); err.failed()) return err;
    }
  }
  if (data.size() >= buffer_size_) {
    Error err = out_->Write(data);
    if (err.failed()) failed_ = err;
    return err;
  }
  buffer_.append(data);
  return Error();
}

Error DataWriter::Close() {
  if (failed_.failed()) return failed_;
  if (after_cr_) {
    buffer_ += '\n';
  } else if (!at_line_start_) {
    buffer_ += "\r\n";
  }
  // The end-of-data line goes out with the last content in one write, so
  // the server is not left waiting on a lone "." behind Nagle.
  buffer_ += ".\r\n";
  at_line_start_ = true;
  after_cr_ = false;
  return Flush();
}

Error DataWriter::Flush() {
  if (buffer_.empty()) return Error();
  Error err = out_->Write(buffer_);
  buffer_.clear();
  if (err.failed()) failed_ = err;
  return err;
}

}  // namespace quillrelay::smtp
