#include "mail/wire_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillrelay::mail {
namespace {

// Records each write with the road it came by: "T:" text, "L:" wire lines.
class RoadSink : public ByteSink {
 public:
  Error Write(std::string_view data) override { return Take("T:", data); }
  Error WriteWireLines(std::string_view data) override { return Take("L:", data); }
  size_t PreferredWriteSize() const override { return preferred; }
  std::vector<std::string> writes;
  size_t preferred = 0;
  size_t fail_at = SIZE_MAX;  // the write with this index fails

 private:
  Error Take(const char* road, std::string_view data) {
    writes.push_back(road + std::string(data));
    if (writes.size() - 1 == fail_at) return Error::Fail("write: broken pipe");
    return Error();
  }
};

// One step of a case: text through Write, or bytes filled in place and
// committed as text (Commit) or as wire lines (CommitLines).
enum class Step { kWrite, kCommit, kCommitLines, kFinish };

struct Action {
  Step step;
  std::string data;
};

void Apply(WireWriter& w, const Action& a) {
  switch (a.step) {
    case Step::kWrite:
      (void)w.Write(a.data);
      break;
    case Step::kCommit:
    case Step::kCommitLines: {
      char* room = w.Reserve(a.data.size());
      ASSERT_NE(room, nullptr);
      std::memcpy(room, a.data.data(), a.data.size());
      if (a.step == Step::kCommit) {
        w.Commit(a.data.size());
      } else {
        w.CommitLines(a.data.size());
      }
      break;
    }
    case Step::kFinish:
      (void)w.Finish();
      break;
  }
}

TEST(WireWriterTest, RoadsTable) {
  struct Case {
    const char* name;
    std::vector<Action> actions;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"text alone", {{Step::kWrite, "a\r\n"}, {Step::kWrite, "b\r\n"}}, {"T:a\r\nb\r\n"}},
      {"lines alone", {{Step::kCommitLines, "QUJD\r\n"}}, {"L:QUJD\r\n"}},
      {"text then lines share the block",
       {{Step::kWrite, "H: v\r\n\r\n"},
        {Step::kCommitLines, "QUJD\r\n"},
        {Step::kCommitLines, "R0g=\r\n"}},
       {"T:H: v\r\n\r\n", "L:QUJD\r\nR0g=\r\n"}},
      {"text after lines starts a block",
       {{Step::kWrite, "H\r\n"}, {Step::kCommitLines, "QUJD\r\n"}, {Step::kWrite, "--b--\r\n"}},
       {"T:H\r\n", "L:QUJD\r\n", "T:--b--\r\n"}},
      {"an empty write after lines changes nothing",
       {{Step::kCommitLines, "QUJD\r\n"}, {Step::kWrite, ""}, {Step::kCommitLines, "R0g=\r\n"}},
       {"L:QUJD\r\nR0g=\r\n"}},
      {"bytes committed as text after lines make it all text",
       {{Step::kCommitLines, "QUJD\r\n"}, {Step::kCommit, ".x\r\n"}},
       {"T:QUJD\r\n.x\r\n"}},
      {"finish passes lines on",
       {{Step::kCommitLines, "QUJD\r\n"}, {Step::kFinish, ""}},
       {"L:QUJD\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadSink sink;
    WireWriter w(sink);
    for (const Action& a : c.actions) Apply(w, a);
    ASSERT_TRUE(w.Finish().ok());
    EXPECT_EQ(sink.writes, c.writes);
    size_t bytes = 0;
    for (const std::string& s : c.writes) bytes += s.size() - 2;
    EXPECT_EQ(w.written(), static_cast<int64_t>(bytes));
  }
}

// The block holds the sink's preferred write size, kept within bounds, and
// room for a part's headers; a full block of lines goes out before the
// next room is handed out.
TEST(WireWriterTest, LinesFillingTheBlockGoOutWhole) {
  const struct {
    size_t preferred;
    size_t write_size;
  } cases[] = {
      {0, 80 * 1024},  // no preference: the default
      {32 * 1024, 32 * 1024},
      {1, 4 * 1024},
      {1024 * 1024, 1024 * 1024},
      {64 * 1024 * 1024, 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred);
    RoadSink sink;
    sink.preferred = c.preferred;
    WireWriter w(sink);
    EXPECT_EQ(w.write_size(), c.write_size);
    EXPECT_EQ(w.block_size(), c.write_size + 2048);
    const std::string line = "QUJD\r\n";
    for (size_t used = 0; used + line.size() <= w.block_size(); used += line.size()) {
      char* room = w.Reserve(line.size());
      ASSERT_NE(room, nullptr);
      std::memcpy(room, line.data(), line.size());
      w.CommitLines(line.size());
    }
    EXPECT_TRUE(sink.writes.empty());
    char* room = w.Reserve(line.size() + 4);  // no longer fits
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(sink.writes.size(), 1u);
    const size_t whole = (c.write_size + 2048) / line.size() * line.size();
    EXPECT_EQ(sink.writes[0].size(), 2 + whole);
    EXPECT_EQ(sink.writes[0].substr(0, 8), "L:QUJD\r\n");
  }
}

// When the text before the lines is accepted and the lines are not, the
// text counts as written, and the sink's error stays the writer's.
TEST(WireWriterTest, LinesRefusedAfterText) {
  RoadSink sink;
  sink.fail_at = 1;
  WireWriter w(sink);
  ASSERT_TRUE(w.Write("H\r\n").ok());
  char* room = w.Reserve(6);
  ASSERT_NE(room, nullptr);
  std::memcpy(room, "QUJD\r\n", 6);
  w.CommitLines(6);
  EXPECT_EQ(w.Finish().text(), "write: broken pipe");
  EXPECT_EQ(w.written(), 3);
  EXPECT_EQ(w.Write("more").text(), "write: broken pipe");
  EXPECT_EQ(w.Reserve(4), nullptr);
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"T:H\r\n", "L:QUJD\r\n"}));
}

}  // namespace
}  // namespace quillrelay::mail
