/*
 * Drives ReplyReader through an in-memory source that hands out input a few bytes at a time. It
 * checks parsed codes and texts, each failure text, and the line and line-count limits. It also
 * checks how ReplyError and refused lines escape and cut server bytes.
 */
#include "smtp/reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillrelay::smtp {
namespace {

// Serves `data` in pieces of at most `chunk` bytes, then end of stream.
ReplyReader::ReadFunc Source(std::string data, size_t chunk = 3) {
  // The lambda's call operator is const, so the read offset lives behind a shared pointer, which
  // also keeps copies of the returned function in step.
  auto pos = std::make_shared<size_t>(0);
  return [data, chunk, pos](char* buffer, size_t size, size_t* got) {
    // Takes the smallest of the chunk, the caller's room and what is left, so n is 0 once the data
    // is used up, which the reader treats as end of stream. With the default chunk of 3, "220
    // mx..." arrives as "220", " mx" and so on, so lines must be joined across reads.
    size_t n = std::min({chunk, size, data.size() - *pos});
    data.copy(buffer, n, *pos);
    *pos += n;
    *got = n;
    return Error();
  };
}

TEST(ReplyReaderTest, Table) {
  struct Case {
    std::string input;
    int code;           // when error is empty
    std::string text;   // Text() of the reply
    std::string error;  // expected failure text
  };
  // The long-line cases sit on the limit: code, space and 4092 bytes make a 4096-byte line that is
  // accepted, and one more byte fails. With 9000 bytes and no LF, the reader reports the length
  // rather than the closed connection.
  const Case cases[] = {
      {"220 mx.example.org ESMTP\r\n", 220, "mx.example.org ESMTP", ""},
      {"250-mx\r\n250-8BITMIME\r\n250 SIZE 100\r\n", 250, "mx\n8BITMIME\nSIZE 100", ""},
      {"250 ok\n", 250, "ok", ""},  // bare LF accepted
      {"250\r\n", 250, "", ""},     // text is optional
      {"354 \r\n", 354, "", ""},
      {"550 no\rway\r\n", 550, "no\rway", ""},  // a lone CR stays text
      {"", 0, "", "connection closed by server"},
      {"250-first\r\n", 0, "", "connection closed by server"},
      {"\r\n", 0, "", "empty response line"},
      {"25\r\n", 0, "", "short response: \"25\""},
      {"abc hello\r\n", 0, "", "invalid response code: \"abc hello\""},
      {"650 six\r\n", 0, "", "invalid response code: \"650 six\""},
      {"250_ok\r\n", 0, "", "malformed response line: \"250_ok\""},
      {"250-a\r\n251 b\r\n", 0, "", "mismatched response code in multi-line reply: \"251 b\""},
      {"250 " + std::string(4092, 'x') + "\r\n", 250, std::string(4092, 'x'), ""},
      {"250 " + std::string(4093, 'x') + "\r\n", 0, "", "response line too long"},
      {"250 " + std::string(9000, 'x'), 0, "", "response line too long"},
  };
  for (const Case& c : cases) {
    // Only the first 40 input bytes are quoted, so the long cases keep failure messages short.
    SCOPED_TRACE(Quote(c.input.substr(0, 40)));
    ReplyReader reader(Source(c.input));
    Reply reply;
    Error err = reader.ReadReply(&reply);
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.Text(), c.text);
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
  }
}

TEST(ReplyReaderTest, ConsecutiveRepliesAndReadErrors) {
  // The 31 bytes fit in one 64-byte read, so after two replies "221 bye" still sits in the buffer,
  // and discarding it leaves only end of stream.
  ReplyReader reader(Source("220 hi\r\n250-a\r\n250 b\r\n221 bye\r\n", 64));
  Reply r;
  ASSERT_TRUE(reader.ReadReply(&r).ok());
  EXPECT_EQ(r.code, 220);
  ASSERT_TRUE(reader.ReadReply(&r).ok());
  EXPECT_EQ(r.Text(), "a\nb");
  EXPECT_TRUE(reader.HasBuffered());
  reader.DiscardBuffered();
  EXPECT_EQ(reader.ReadReply(&r).text(), "connection closed by server");

  // A read error comes back with its text unchanged.
  ReplyReader failing([](char*, size_t, size_t*) {
    return Error::Fail("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  });
  EXPECT_EQ(failing.ReadReply(&r).text(), "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
}

TEST(ReplyReaderTest, TooManyLines) {
  std::string input;
  // The 1001 continuation lines plus the final one make 1002 lines, past kMaxLines.
  for (int i = 0; i < 1001; ++i) input += "250-x\r\n";
  input += "250 end\r\n";
  ReplyReader reader(Source(input, 4096));
  Reply r;
  EXPECT_EQ(reader.ReadReply(&r).text(), "response has too many lines");
}

TEST(ReplyErrorTest, Format) {
  EXPECT_EQ(ReplyError(Reply{550, {"5.1.1 unknown user"}}).text(), "550 5.1.1 unknown user");
  EXPECT_EQ(ReplyError(Reply{421, {"line one", "line two"}}).text(), "421 line one\nline two");
  // Codes are zero-padded to three digits.
  EXPECT_EQ(ReplyError(Reply{5, {"odd"}}).text(), "005 odd");
}

TEST(ReplyErrorTest, ServerTextShownAsText) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // Controls become escapes, and so do a lone 0x9b byte and UTF-8 encoded U+009B and U+202E. Other
  // non-UTF-8 bytes, valid UTF-8 and a backslash already in the text pass unchanged. In the last
  // case Text() is 10001 bytes, 8192 of them are shown, and the marker counts the 1809 cut.
  const Case cases[] = {
      {Reply{554, {"\x1b[2J\x1b[H"}}, "554 \\x1b[2J\\x1b[H"},
      {Reply{550, {"a\tb", "c\rd\x7f"}}, "550 a\\tb\nc\\rd\\x7f"},
      {Reply{421,
             {"\xc2\x9b"
              "1m",
              "\x9b"
              "1m",
              "\xe2\x80\xae"
              "cba"}},
       "421 \\u009b1m\n\\x9b1m\n\\u202ecba"},
      {Reply{550, {"caf\xe9 \xc3\xa9 \\x1b"}}, "550 caf\xe9 \xc3\xa9 \\x1b"},
      {Reply{552, {std::string(5000, 'a'), std::string(5000, 'b')}},
       "552 " + std::string(5000, 'a') + "\n" + std::string(3191, 'b') + "[... 1809 bytes cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.substr(0, 40));
    EXPECT_EQ(ReplyError(c.reply).text(), c.error);
  }
}

TEST(ReplyReaderTest, RefusedLinesAreQuotedAndCut) {
  ReplyReader reader(Source("25\x1b\r\n", 64));
  Reply r;
  EXPECT_EQ(reader.ReadReply(&r).text(), "invalid response code: \"25\\x1b\"");
  // 4 + 4 * 2047 bytes between the quotes, then the cut.
  ReplyReader long_line(Source("2x0 " + std::string(4000, '\x9b') + "\r\n", 4096));
  std::string quoted;
  for (int i = 0; i < 2047; ++i) quoted += "\\x9b";
  // The 1953 is 4000 minus 2047 input bytes, so the marker counts bytes of input, not escaped
  // bytes.
  EXPECT_EQ(long_line.ReadReply(&r).text(),
            "invalid response code: \"2x0 " + quoted + "\"[... 1953 bytes cut]");
}

}  // namespace
}  // namespace quillrelay::smtp
