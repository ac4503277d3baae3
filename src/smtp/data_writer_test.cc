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

// Wire lines skip the scan: they reach the sink as they are, straight from
// the caller's bytes once the buffer has been topped up, and the rules
// apply again to what follows them.
// The buffer for a sink's preferred write size stays at most half of it,
// so a writer's blocks gathered to that size go straight on.
TEST(DataWriterTest, BufferSizeForPreferredWrites) {
  const struct {
    size_t preferred;
    size_t buffer;
  } cases[] = {
      {0, 64 * 1024},            // no preference: the default
      {32 * 1024, 16 * 1024},    // two TLS records
      {80 * 1024, 40 * 1024},    //
      {1024 * 1024, 64 * 1024},  // never over the default
      {1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred);
    EXPECT_EQ(DataWriter::BufferSizeFor(c.preferred), c.buffer);
  }
}

TEST(DataWriterTest, WireLinesTable) {
  struct Piece {
    bool lines;  // WriteWireLines rather than Write
    std::string data;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::string> writes;  // what the sink receives, write by write
  };
  const Case cases[] = {
      {"small lines are buffered", {{true, "QUJD\r\n"}}, {"QUJD\r\n.\r\n"}},
      {"large lines go out in one write",
       {{true, "QUJDREVG\r\nR0g=\r\n"}},
       {"QUJDREVG\r\nR0g=\r\n", ".\r\n"}},
      {"text tops the buffer up, the rest waits",
       {{false, "H: v\n\n"}, {true, "QUJD\r\nR0\r\n"}},
       {"H: v\r\n\r\nQU", "JD\r\nR0\r\n.\r\n"}},
      {"text tops the buffer up, the rest goes straight",
       {{false, "H\n"}, {true, "QUJDREVGR0hJ\r\nSktM\r\n"}},
       {"H\r\nQUJDREV", "GR0hJ\r\nSktM\r\n", ".\r\n"}},
      {"a dot line after lines is stuffed",
       {{true, "QUJD\r\n"}, {false, ".\n"}},
       {"QUJD\r\n..\r\n", ".\r\n"}},
      {"a dot line after large lines is stuffed",
       {{true, "QUJDREVG\r\nR0g=\r\n"}, {false, "."}},
       {"QUJDREVG\r\nR0g=\r\n", "..\r\n.\r\n"}},
      {"lines mid-line are text", {{false, "ab"}, {true, ".c\r\n"}}, {"ab.c\r\n.\r\n"}},
      {"lines after a bare cr are text",
       {{false, "a\r"}, {true, "\n.b\r\n"}},
       {"a\r\n..b\r\n.\r\n"}},
      {"empty lines write nothing", {{true, ""}}, {".\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    DataWriter writer(&sink, 10);
    for (const Piece& piece : c.pieces) {
      Error err = piece.lines ? writer.WriteWireLines(piece.data) : writer.Write(piece.data);
      ASSERT_TRUE(err.ok()) << err.text();
    }
    ASSERT_TRUE(writer.Close().ok());
    EXPECT_EQ(sink.writes, c.writes);
  }
}

TEST(DataWriterTest, FailedWireLinesPoisonTheWriter) {
  RecordingSink sink;
  sink.fail = true;
  DataWriter writer(&sink, 4);
  EXPECT_EQ(writer.WriteWireLines("QUJD\r\n").text(), "write tcp a->b: broken pipe");
  EXPECT_EQ(sink.writes, std::vector<std::string>{"QUJD\r\n"});
  EXPECT_EQ(writer.WriteWireLines("QUJD\r\n").text(), "write tcp a->b: broken pipe");
  EXPECT_EQ(writer.Write("x").text(), "write tcp a->b: broken pipe");
  EXPECT_EQ(writer.Close().text(), "write tcp a->b: broken pipe");
  EXPECT_EQ(sink.writes.size(), 1u);  // nothing more reached the sink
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
