#include "smtp/data_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillrelay::smtp {
namespace {

// Records every write it receives.
class RecordingSink : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    writes.emplace_back(data);
    if (fail) return Error::Fail("write tcp a->b: broken pipe");
    return Error();
  }
  std::string All() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
  bool fail = false;
};

TEST(DataWriterTest, TransparencyTable) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written one Write call each
    std::string wire;
  };
  const Case cases[] = {
      {"empty data", {}, ".\r\n"},
      {"empty write", {""}, ".\r\n"},
      {"crlf lines", {"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {"no final line end", {"a\r\nb"}, "a\r\nb\r\n.\r\n"},
      {"bare lf", {"a\nb\n"}, "a\r\nb\r\n.\r\n"},
      {"bare cr stays", {"a\rb\r\n"}, "a\rb\r\n.\r\n"},
      {"ends in bare cr", {"a\r"}, "a\r\n.\r\n"},
      {"a lone dot line", {"a\r\n.\r\nb\r\n"}, "a\r\n..\r\nb\r\n.\r\n"},
      {"dot first", {".hidden\r\n"}, "..hidden\r\n.\r\n"},
      {"two dots", {"..\r\n"}, "...\r\n.\r\n"},
      {"line starting with ..", {"x\r\n..y\r\n"}, "x\r\n...y\r\n.\r\n"},
      {"dot after bare lf", {"a\n.b"}, "a\r\n..b\r\n.\r\n"},
      {"dot after bare cr is mid-line", {"a\r.b\r\n"}, "a\r.b\r\n.\r\n"},
      {"dot mid-line", {"a.b\r\n"}, "a.b\r\n.\r\n"},
      {"cr and lf split across writes", {"a\r", "\nb"}, "a\r\nb\r\n.\r\n"},
      {"dot at start of next write", {"a\r\n", ".", "b"}, "a\r\n..b\r\n.\r\n"},
      {"only a dot", {"."}, "..\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    DataWriter writer(&sink);
    for (const std::string& piece : c.pieces) ASSERT_TRUE(writer.Write(piece).ok());
    ASSERT_TRUE(writer.Close().ok());
    EXPECT_EQ(sink.All(), c.wire);
    // Small data: one write, with the end-of-data line in it.
    EXPECT_EQ(sink.writes.size(), 1u);
  }
}

TEST(DataWriterTest, LargeWritesAndEndLineWithLastContent) {
  RecordingSink sink;
  DataWriter writer(&sink, 1000);
  std::string line(99, 'x');
  line += '\n';  // becomes 101 bytes on the wire
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer.Write(line).ok());
  EXPECT_EQ(sink.writes.size(), 5u);  // 5050 bytes so far, 1000 a write
  for (const auto& w : sink.writes) EXPECT_GE(w.size(), 1000u);
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(sink.writes.size(), 6u);
  // The tail of the last line and the end-of-data line share one write.
  EXPECT_EQ(sink.writes.back(), std::string(48, 'x') + "\r\n.\r\n");
  EXPECT_EQ(sink.All().size(), 50u * 101 + 3);
}

TEST(DataWriterTest, FailedWritePoisonsTheWriter) {
  RecordingSink sink;
  sink.fail = true;
  DataWriter writer(&sink, 4);
  EXPECT_EQ(writer.Write("abcdef").text(), "write tcp a->b: broken pipe");
  size_t writes = sink.writes.size();
  EXPECT_EQ(writer.Write("more").text(), "write tcp a->b: broken pipe");
  EXPECT_EQ(writer.Close().text(), "write tcp a->b: broken pipe");
  EXPECT_EQ(sink.writes.size(), writes);  // nothing more reached the sink
}

}  // namespace
}  // namespace quillrelay::smtp
