/*
 * Tests Message as ComposeMessage builds it from a DatosMail request and WriteTo puts it on a
 * sink, using a FakeEnvironment with a fixed clock, host name and media types, counting random
 * bytes, and files served from memory ahead of the real file system. Golden tests compare whole
 * messages. Others stream attachments through varied read and write sizes, make files or sinks
 * fail mid-write, and check addresses, the envelope, line lengths and registered media types. The
 * fixture's env_ lives for a whole test, so its random counter runs on from one written message to
 * the next, and kTopHeaders and kBoundary describe only the first. The helpers below read the wire
 * form back: AttachmentBody takes one part's Base64 lines, and Unfolded, DecodeUnstructured and
 * ParameterValue undo header folding, encoded words and RFC 2231 sections.
 */
#include "mail/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/version.h"
#include "codec/base64_stream.h"
#include "mail/enviar_correo.h"
#include "os/file.h"
#include "os/memory_file_testing.h"
#include "os/registered_media_types.h"
#include "os/system_error.h"
#include "os/this_os_testing.h"

namespace quillrelay::mail {
namespace {

// The identifier written in User-Agent and X-Mailer, formed by string-literal concatenation, so
// kIdentHeaders below is one compile-time string.
#define IDENT "quillrelay/" QUILLRELAY_VERSION

// Fixed clock, counting "random" bytes (0, 1, 2, ...), a fixed host name,
// the built-in media types only, and an in-memory file system in front of
// the real one.
class FakeEnvironment : public MailEnvironment {
 public:
  // These fields produce the Date of kTopHeaders, Mon, 02 Jan 2006 15:04:05; the offset of -420
  // minutes is written as -0700.
  os::LocalTime Now() override { return {2006, 1, 2, 15, 4, 5, 1, -420}; }
  // Hands out the next values of one counter across every call and every message written with this
  // environment. Only the first message of a test therefore gets the Message-ID of kTopHeaders and
  // kBoundary. The unsigned char wraps from 255 back to 0.
  Error Random(unsigned char* out, size_t size) override {
    for (size_t i = 0; i < size; ++i) out[i] = next_random_++;
    return Error();
  }
  // An empty host is reported as a failure, which PlaceholderHostName uses to reach the fallback
  // host name.
  Error HostName(std::string* out) override {
    if (host.empty()) return Error::Fail("no host name");
    *out = host;
    return Error();
  }
  // In-memory paths always exist; any other path is examined on the real file system, so a path
  // such as "/no/such/file.txt" is dropped at composition.
  Error StatFile(const std::string& path) override {
    if (files.count(path)) return Error();
    return os::StatFile(path);
  }
  // Records each path before looking it up, so `opened` lists every open attempt in order, failed
  // ones included. In-memory files are served in reads of at most read_step bytes, with the
  // content `files` holds when WriteTo opens them.
  Error OpenRead(const std::string& path, std::unique_ptr<os::File>* out) override {
    opened.push_back(path);
    if (auto it = files.find(path); it != files.end()) {
      *out = std::make_unique<os::memory_file_testing::MemoryFile>(it->second, false, read_step);
      return Error();
    }
    return os::OpenRead(path, out);
  }
  const MediaTypeTable& MediaTypes() override { return types_; }
  // Mutable access for tests that plug a lookup of registered types into the table.
  MediaTypeTable& types() { return types_; }

  // Path to content; an entry here wins over the real file system for both StatFile and OpenRead.
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;
  std::string host = "testhost";
  size_t read_step = SIZE_MAX;  // most bytes a read of a file above gives

 private:
  unsigned char next_random_ = 0;
  MediaTypeTable types_;
};

class MessageTest : public testing::Test {
 protected:
  // Every test starts from a valid sender and one recipient, so a case that changes only Cc, files
  // or subject still composes.
  MessageTest() {
    request_.From = "Ana Ruiz <ana@example.com>";
    request_.To = "bob@example.org";
  }

  // Composes request_ and writes the message; the composition must succeed.
  std::string ComposeAndWrite(Error* write_error = nullptr) {
    std::unique_ptr<Message> m;
    // A composition failure is flagged as a test failure but still returns "", so a table loop
    // goes on to its next case.
    Error err = ComposeMessage(request_, env_, &m);
    EXPECT_TRUE(err.ok()) << err.text();
    if (!m) return "";
    // Kept in message_ so the test can ask for the Message-ID, envelope or attachments after the
    // write.
    message_ = std::move(m);
    StringSink sink;
    // Starts at -1 so a WriteTo that never sets the count shows up in the comparison below.
    int64_t written = -1;
    Error w = message_->WriteTo(sink, &written);
    // When write_error is given, a failing write is handed back for the test to inspect instead of
    // being flagged here.
    if (write_error) {
      *write_error = w;
    } else {
      EXPECT_TRUE(w.ok()) << w.text();
    }
    // The count WriteTo reports must match the bytes the sink took, on success and on failure
    // alike.
    EXPECT_EQ(written, static_cast<int64_t>(sink.data().size()));
    return sink.data();
  }

  FakeEnvironment env_;
  DatosMail request_;
  std::unique_ptr<Message> message_;
};

// Top headers of the first message written with a fresh FakeEnvironment; the Message-ID is built
// from random bytes 0 to 21 and the host "testhost".
const char kTopHeaders[] =
    "Date: Mon, 02 Jan 2006 15:04:05 -0700\r\n"
    "MIME-Version: 1.0\r\n"
    "Message-ID: <ABCDEFGHIJKLMNOPQRSTUV@testhost>\r\n";
const char kIdentHeaders[] = "User-Agent: " IDENT
                             "\r\n"
                             "X-Mailer: " IDENT "\r\n";
// Random bytes 22 to 51, after the 22 of the Message-ID.
const char kBoundary[] = "161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233";

TEST_F(MessageTest, GoldenWithoutAttachments) {
  request_.Subject = "Informe mensual";
  // Quoted-printable turns "=" into "=3D" and the blank before a line end into "=20", and each LF
  // becomes CR LF. The last line has no LF, so the message ends without CR LF.
  request_.Body = "Hola Bob,\n\nAdjunto el informe: 1+1=2. \nSaludos";
  EXPECT_EQ(ComposeAndWrite(), std::string(kTopHeaders) + "Subject: Informe mensual\r\n" +
                                   kIdentHeaders +
                                   "From: \"Ana Ruiz\" <ana@example.com>\r\n"
                                   "To: <bob@example.org>\r\n"
                                   "Content-Transfer-Encoding: quoted-printable\r\n"
                                   "Content-Type: text/plain; charset=UTF-8\r\n"
                                   "\r\n"
                                   "Hola Bob,\r\n\r\nAdjunto el informe: 1+1=3D2.=20\r\nSaludos");
  // The Message-ID exists only once WriteTo has run, and it matches the one in the header.
  EXPECT_EQ(message_->MessageId(), "<ABCDEFGHIJKLMNOPQRSTUV@testhost>");
}

TEST_F(MessageTest, GoldenNonAsciiNamesAndLongSubject) {
  // The sender's display name goes out as a lowercase "utf-8" Q word, and the quoted name with a
  // comma as a B word. The long subject folds into two encoded words on continuation lines, with
  // the header name alone on the first line.
  request_.From = "Jos\xC3\xA9 P\xC3\xA9rez <jose@example.com>";
  request_.To = "\"Zo\xC3\xAB, Ltd.\" <zoe@example.com>";
  request_.Subject =
      "Reuni\xC3\xB3n de coordinaci\xC3\xB3n: se\xC3\xB1"
      "alizaci\xC3\xB3n ferroviaria, "
      "informaci\xC3\xB3n t\xC3\xA9"
      "cnica y pr\xC3\xB3ximas fechas";
  // An empty body still gets its part headers and the blank line, and the message ends there.
  request_.Body = "";
  EXPECT_EQ(ComposeAndWrite(), std::string(kTopHeaders) +
                                   "Subject:\r\n"
                                   " =?UTF-8?q?Reuni=C3=B3n_de_coordinaci=C3=B3n:_se=C3=B1alizaci="
                                   "C3=B3n_ferro?=\r\n"
                                   " =?UTF-8?q?viaria,_informaci=C3=B3n_t=C3=A9cnica_y_pr=C3="
                                   "B3ximas_fechas?=\r\n" +
                                   kIdentHeaders +
                                   "From: =?utf-8?q?Jos=C3=A9_P=C3=A9rez?= <jose@example.com>\r\n"
                                   "To: =?utf-8?b?Wm/DqywgTHRkLg==?= <zoe@example.com>\r\n"
                                   "Content-Transfer-Encoding: quoted-printable\r\n"
                                   "Content-Type: text/plain; charset=UTF-8\r\n"
                                   "\r\n");
}

TEST_F(MessageTest, GoldenWithAttachmentsCcAndBcc) {
  // Cc is split on commas. Bcc reaches the envelope but never a header.
  request_.Cc = "carla@example.org, Dan <dan@example.net>";
  request_.Bcc = "eve@example.com";
  request_.Subject = "";
  request_.Body = "Adjunto los archivos.\n";
  // Of three files only the two present in env_.files survive; the missing path is dropped at
  // composition, and the empty file yields a part with no Base64 lines.
  request_.Files = {"C:\\dir\\informe final.pdf", "/no/such/file.txt", "/datos/a\xC3\xB1o.bin"};
  env_.files["C:\\dir\\informe final.pdf"] = "%PDF-1.4\n";
  env_.files["/datos/a\xC3\xB1o.bin"] = "";
  // Valid here because this is the first message this fixture writes.
  const std::string b = kBoundary;
  EXPECT_EQ(ComposeAndWrite(),
            std::string(kTopHeaders) + "Subject: \r\n" + kIdentHeaders +
                "From: \"Ana Ruiz\" <ana@example.com>\r\n"
                "To: <bob@example.org>\r\n"
                "Cc: <carla@example.org>, \"Dan\" <dan@example.net>\r\n"
                "Content-Type: multipart/mixed;\r\n"
                " boundary=" +
                b +
                "\r\n"
                "\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\n"
                "\r\n"
                "Adjunto los archivos.\r\n"
                "\r\n--" +
                b +
                "\r\n"
                "Content-Disposition: attachment; filename=\"informe final.pdf\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/pdf; name=\"informe final.pdf\"\r\n"
                "\r\n"
                "JVBERi0xLjQK\r\n"
                "\r\n--" +
                b +
                "\r\n"
                "Content-Disposition: attachment; "
                "filename=\"=?UTF-8?q?a=C3=B1o.bin?=\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/octet-stream; "
                "name=\"=?UTF-8?q?a=C3=B1o.bin?=\"\r\n"
                "\r\n"
                "\r\n--" +
                b + "--\r\n");
  // The envelope carries bare addresses: the sender from From, then the recipients of To, Cc and
  // Bcc in that order.
  EXPECT_EQ(message_->EnvelopeSender(), "ana@example.com");
  EXPECT_EQ(message_->EnvelopeRecipients(),
            (std::vector<std::string>{"bob@example.org", "carla@example.org", "dan@example.net",
                                      "eve@example.com"}));
}

// The attachment's Base64 lines, from the message written: what follows its
// part headers up to the close delimiter, "" when the lines are empty.
std::string AttachmentBody(const std::string& message) {
  // Takes the first Base64 part, so it suits messages with a single attachment.
  size_t start = message.find("Content-Transfer-Encoding: base64\r\n");
  if (start == std::string::npos) return "no attachment part";
  // The part's headers end at the first blank line after its Content-Transfer-Encoding.
  start = message.find("\r\n\r\n", start);
  if (start == std::string::npos) return "no end of part headers";
  start += 4;
  // Each message draws its own boundary; Base64 never holds "--".
  size_t end = message.rfind("\r\n--");
  // The last CR LF "--" must start the close delimiter, which the final "--\r\n" confirms. For an
  // empty file, start and end meet and the result is empty.
  if (end == std::string::npos || end < start || message.substr(message.size() - 4) != "--\r\n") {
    return "no close delimiter";
  }
  return message.substr(start, end - start);
}

// Whatever pieces the file comes in, the lines run on from one read chunk
// to the next, and a short last chunk ends them right.
TEST_F(MessageTest, AttachmentLinesAcrossReads) {
  // Sizes around one Base64 line of 57 input bytes: 1 and 2 bytes end in padding, 57 fill exactly
  // one 76-character line, 58 spill one byte into a padded second line, and 114 fill two.
  struct Case {
    std::string content;
    std::string lines;
  } cases[] = {
      {"\xFF", "/w==\r\n"},
      {"\xFF\xFE", "//4=\r\n"},
      {"%PDF-1.4\n", "JVBERi0xLjQK\r\n"},
      {std::string(57, '\0'), std::string(76, 'A') + "\r\n"},
      {std::string(58, '\0'), std::string(76, 'A') + "\r\nAA==\r\n"},
      {std::string(114, '\xFF'), std::string(76, '/') + "\r\n" + std::string(76, '/') + "\r\n"},
  };
  request_.Files = {"/datos/x.bin"};
  // SIZE_MAX reads a file whole. Reads of 5 and 1 bytes split the 3-byte Base64 groups, so the
  // lines come out right only when leftover bytes carry from one read into the next.
  for (size_t step : {SIZE_MAX, size_t{5}, size_t{1}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.content.size() << " bytes, reads of " << step);
      env_.read_step = step;
      env_.files["/datos/x.bin"] = c.content;
      EXPECT_EQ(AttachmentBody(ComposeAndWrite()), c.lines);
    }
  }
}

TEST_F(MessageTest, LargeAttachmentLinesAcrossReads) {
  // The read chunk for the default write size. The sizes below sit one byte on either side of it
  // and past two chunks, where the last line of one chunk meets the next.
  const size_t chunk = Message::ReadChunkFor(WireWriter::kDefaultWriteSize);
  request_.Files = {"/datos/x.bin"};
  for (size_t size : {chunk - 1, chunk, chunk + 1, 2 * chunk + 100}) {
    std::string content(size, '\0');
    // A byte pattern that shifts every 251 bytes, so a chunk written twice or out of order changes
    // the Base64.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    // One encoding of the whole, in a buffer apart, is the expectation.
    std::string want(codec::Base64LinesSize(size), '\0');
    want.resize(codec::EncodeBase64Lines(content, want.data()));
    // Reads of 4096 and 1000 bytes are not multiples of 57, so line ends fall inside reads.
    for (size_t step : {SIZE_MAX, size_t{4096}, size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, reads of " << step);
      env_.read_step = step;
      env_.files["/datos/x.bin"] = content;
      EXPECT_EQ(AttachmentBody(ComposeAndWrite()), want);
    }
  }
}

// Records the writes of wire lines, and states a preferred write size.
class LinesSink : public ByteSink {
 public:
  explicit LinesSink(size_t preferred) : preferred_(preferred) {}
  Error Write(std::string_view data) override {
    all.append(data);
    return Error();
  }
  // Only calls through WriteWireLines are counted, so line_writes holds the sizes of the wire-line
  // writes, apart from plain Write calls.
  Error WriteWireLines(std::string_view data) override {
    all.append(data);
    line_writes.push_back(data.size());
    return Error();
  }
  size_t PreferredWriteSize() const override { return preferred_; }

  std::string all;
  std::vector<size_t> line_writes;

 private:
  size_t preferred_;
};

// An attachment's lines reach the sink in writes of its preferred size, as
// nearly as whole lines fill it (the last write shorter), and the lines are
// the same whatever the size.
TEST_F(MessageTest, AttachmentWritesFollowThePreferredSize) {
  // lines_per_write is the preferred size divided by the 78 octets of one line, rounded down: 4096
  // gives 52 lines (4056 bytes), 1 MiB gives 13443. A preference of 0 falls back to the default.
  const struct {
    size_t preferred;
    size_t lines_per_write;
  } cases[] = {
      {0, 1050},  // 81,900 bytes: the default 80 KiB
      {4 * 1024, 52},
      {32 * 1024, 420},  // 32,760 bytes: two TLS records, but for 8 bytes
      {1024 * 1024, 13443},
  };
  // 2 MiB plus 100 bytes make 36,794 lines of 57 input bytes. With 1 MiB writes that is two full
  // writes and a last one of 9,908 lines; with the default, 35 full writes and one of 44 lines.
  const size_t size = 2 * 1024 * 1024 + 100;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  std::string want(codec::Base64LinesSize(size), '\0');
  want.resize(codec::EncodeBase64Lines(content, want.data()));
  request_.Files = {"/datos/x.bin"};
  env_.files["/datos/x.bin"] = content;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred);
    std::unique_ptr<Message> m;
    // A fresh message for each preferred size, all from the same env_, so each draws a different
    // boundary and AttachmentBody finds the part without knowing it.
    ASSERT_TRUE(ComposeMessage(request_, env_, &m).ok());
    LinesSink sink(c.preferred);
    int64_t written = 0;
    ASSERT_TRUE(m->WriteTo(sink, &written).ok());
    EXPECT_EQ(AttachmentBody(sink.all), want);
    ASSERT_FALSE(sink.line_writes.empty());
    // Every write but the last must be exactly the whole lines that fill the preferred size.
    for (size_t i = 0; i + 1 < sink.line_writes.size(); ++i) {
      ASSERT_EQ(sink.line_writes[i], c.lines_per_write * 78) << "write " << i;
    }
    EXPECT_LE(sink.line_writes.back(), c.lines_per_write * 78);
  }
}

TEST_F(MessageTest, AttachmentsReadOnlyWhenWritten) {
  request_.Files = {"/datos/late.txt"};
  env_.files["/datos/late.txt"] = "before";
  std::unique_ptr<Message> m;
  ASSERT_TRUE(ComposeMessage(request_, env_, &m).ok());
  // Composition only examines the path: nothing is opened, and no Message-ID exists until WriteTo.
  EXPECT_TRUE(env_.opened.empty());
  EXPECT_EQ(m->MessageId(), "");
  // Changed after composition. The written Base64 must be that of the new contents, showing that
  // the file is read at write time.
  env_.files["/datos/late.txt"] = "after";
  StringSink sink;
  int64_t written = 0;
  ASSERT_TRUE(m->WriteTo(sink, &written).ok());
  EXPECT_NE(sink.data().find("\r\n\r\nYWZ0ZXI=\r\n"), std::string::npos) << sink.data();
}

TEST_F(MessageTest, PlaceholderHostName) {
  // An empty host makes HostName fail. The Message-ID then takes localhost.localdomain, and
  // composing and writing still succeed.
  env_.host = "";
  std::string out = ComposeAndWrite();
  EXPECT_NE(out.find("Message-ID: <ABCDEFGHIJKLMNOPQRSTUV@localhost.localdomain>\r\n"),
            std::string::npos)
      << out;
}

// Failures while writing use real files: one removed after composition, and
// a directory, which opens but cannot be read.
class WriteFailureTest : public MessageTest {
 protected:
  void SetUp() override {
    // A fresh directory under the system temp path, with two random numbers in its name so that
    // concurrent runs do not meet.
    std::random_device rd;
    dir_ = (std::filesystem::temp_directory_path() /
            ("qr_mail_test_" + std::to_string(rd()) + std::to_string(rd())))
               .string();
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The message as written, up to and including the empty line after the
  // part headers of an attachment called `name`, type octet-stream.
  std::string UpToPartHeaders(const std::string& body_part_and_before, const std::string& name) {
    // The failing part's delimiter and headers are written before its file is opened or read, so
    // the expected output ends on the blank line after them.
    return body_part_and_before + "\r\n--" + kBoundary + "\r\n" +
           "Content-Disposition: attachment; filename=\"" + name +
           "\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Type: application/octet-stream; name=\"" +
           name +
           "\"\r\n"
           "\r\n";
  }

  std::string Head() {
    // Everything up to the body text "x", which has no line end; the next delimiter supplies the
    // CR LF.
    return std::string(kTopHeaders) + "Subject: \r\n" + kIdentHeaders +
           "From: \"Ana Ruiz\" <ana@example.com>\r\n"
           "To: <bob@example.org>\r\n"
           "Content-Type: multipart/mixed;\r\n"
           " boundary=" +
           kBoundary +
           "\r\n"
           "\r\n"
           "--" +
           kBoundary +
           "\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "Content-Type: text/plain; charset=UTF-8\r\n"
           "\r\n"
           "x";
  }

  std::string dir_;
};

TEST_F(WriteFailureTest, FileRemovedBeforeWriting) {
  const std::string path = dir_ + "/gone.bin";
  // The file exists at composition, so StatFile keeps it as an attachment.
  ASSERT_TRUE(std::ofstream(path).good());
  request_.Body = "x";
  request_.Files = {path};
  std::unique_ptr<Message> m;
  ASSERT_TRUE(ComposeMessage(request_, env_, &m).ok());
  ASSERT_EQ(m->attachments().size(), 1u);
  // Removed only after composition. The path is not in env_.files, so WriteTo's open goes to the
  // real file system and fails.
  ASSERT_TRUE(std::filesystem::remove(path));

  StringSink sink;
  int64_t written = 0;
  Error err = m->WriteTo(sink, &written);
  // Windows words it in the system's message for ERROR_FILE_NOT_FOUND (2),
  // whose text also differs between Windows and Wine.
  const std::string cause = os::this_os_testing::ThisOs() == os::this_os_testing::Os::kWindows
                                ? os::SystemErrorText(2)
                                : "no such file or directory";
  EXPECT_EQ(err.text(), "failed to write due to previous error: bodyWriter function: open " + path +
                            ": " + cause);
  // Output stops right after the failing part's headers, with no Base64 and no close delimiter.
  EXPECT_EQ(sink.data(), UpToPartHeaders(Head(), "gone.bin"));
  // The count covers exactly what reached the sink before the failure.
  EXPECT_EQ(written, static_cast<int64_t>(sink.data().size()));
}

TEST_F(WriteFailureTest, ReadFailsAndLaterAttachmentsAreNotAttempted) {
  const std::string folder = dir_ + "/carpeta";
  // A directory passes StatFile and opens, but reading it fails, which gives the "failed to copy
  // file" error.
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  request_.Body = "x";
  request_.Files = {folder, "/datos/next.txt"};
  env_.files["/datos/next.txt"] = "never read";
  Error err;
  std::string out = ComposeAndWrite(&err);
  EXPECT_EQ(err.text(),
            "failed to write due to previous error: bodyWriter function: "
            "failed to copy file: read: is a directory");
  EXPECT_EQ(out, UpToPartHeaders(Head(), "carpeta"));
  // Writing stops at the first failing attachment; the second path is never opened.
  EXPECT_EQ(env_.opened, std::vector<std::string>{folder});
}

// The sink's own failure comes back unchanged, and nothing more is offered
// to the sink after it.
class BrokenSink : public ByteSink {
 public:
  // accept is a byte budget. Each Write within it succeeds and shrinks it, and the first larger
  // one fails. With 0, any non-empty write fails, while an empty write always passes.
  explicit BrokenSink(size_t accept) : accept_(accept) {}
  Error Write(std::string_view data) override {
    // Counts every call made after the failure, whatever its size.
    if (failed_) ++writes_after_failure;
    if (data.size() > accept_) {
      failed_ = true;
      return Error::Fail("write: broken pipe");
    }
    accept_ -= data.size();
    return Error();
  }
  int writes_after_failure = 0;

 private:
  size_t accept_;
  bool failed_ = false;
};

TEST_F(MessageTest, SinkFailureReturnedAsIs) {
  request_.Body = std::string(600 * 1024, 'b');
  request_.Files = {"/datos/big.bin", "/datos/second.bin"};
  env_.files["/datos/big.bin"] = std::string(2 * 1024 * 1024, '\x01');
  env_.files["/datos/second.bin"] = "2";
  std::unique_ptr<Message> m;
  ASSERT_TRUE(ComposeMessage(request_, env_, &m).ok());
  // Budgets of 0, 300 KiB and 1500 KiB fail at the headers, inside the 600 KiB body and inside the
  // 2 MiB attachment. The same composed message is written each time.
  for (size_t accept : {size_t{0}, size_t{300 * 1024}, size_t{1500 * 1024}}) {
    SCOPED_TRACE(accept);
    BrokenSink sink(accept);
    int64_t written = -1;
    EXPECT_EQ(m->WriteTo(sink, &written).text(), "write: broken pipe");
    // Bytes the sink refused are not counted.
    EXPECT_LE(written, static_cast<int64_t>(accept));
    // WriteTo must stop at the sink's first error instead of offering it later data.
    EXPECT_EQ(sink.writes_after_failure, 0);
  }
}

struct ComposeCase {
  std::string to, cc, bcc;
  std::string want_error;                  // empty: composition succeeds
  std::vector<std::string> want_envelope;  // recipients when it does
};

TEST_F(MessageTest, CompositionTable) {
  // To takes exactly one address, so a comma there is an error. Cc and Bcc are split on commas,
  // with blanks and tabs trimmed from each item and duplicates kept. An item left empty fails with
  // the empty text quoted, while the last case quotes To's text untrimmed, with its tab escaped.
  const ComposeCase cases[] = {
      {"bob@example.org", "", "", "", {"bob@example.org"}},
      {"a@example.com, b@example.com",
       "",
       "",
       "failed to parse mail address \"a@example.com, b@example.com\": "
       "mail: expected single address, got \", b@example.com\"",
       {}},
      {"bob@example.org",
       "c@example.com, d@example.com",
       "e@example.com",
       "",
       {"bob@example.org", "c@example.com", "d@example.com", "e@example.com"}},
      {"bob@example.org", "bob@example.org", "", "", {"bob@example.org", "bob@example.org"}},
      {"bob@example.org",
       "\tc@example.com ,d@example.com\t",
       "",
       "",
       {"bob@example.org", "c@example.com", "d@example.com"}},
      {"bob@example.org",
       "c@example.com,",
       "",
       "failed to parse mail address \"\": mail: no address",
       {}},
      {"bob@example.org",
       "c@example.com,,d@example.com",
       "",
       "failed to parse mail address \"\": mail: no address",
       {}},
      {"bob@example.org", "   ", "", "failed to parse mail address \"\": mail: no address", {}},
      {"bob@example.org", "", " , ", "failed to parse mail address \"\": mail: no address", {}},
      {"bob@example.org", "", "  e@example.com  ", "", {"bob@example.org", "e@example.com"}},
      {" \t ", "", "", "failed to parse mail address \" \\t \": mail: no address", {}},
  };
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.to + " | " + c.cc + " | " + c.bcc);
    request_.To = c.to;
    request_.Cc = c.cc;
    request_.Bcc = c.bcc;
    std::unique_ptr<Message> m;
    Error err = ComposeMessage(request_, env_, &m);
    // A successful composition gives an error with empty text, so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.text(), c.want_error);
    if (err.ok()) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->EnvelopeRecipients(), c.want_envelope);
    } else {
      // On failure no message is handed back.
      EXPECT_EQ(m, nullptr);
    }
  }
}

// Odd and hostile local parts compose, and the headers show them as they
// always have; mailboxes that no SMTP path or header line can carry are
// refused before anything is sent.
TEST_F(MessageTest, AddressesThatMustGoOut) {
  // Local parts holding ">" and parameter words compose, and the headers keep them quoted inside
  // the angle brackets. A tab, raw or backslash-escaped, is refused, and the error shows the
  // envelope form of the address. 987 "a"s is the longest local part at x.test that fits; 988 is
  // refused.
  struct {
    std::string from, to, cc;
    std::string want_error;
    std::string want_headers;  // From, To and Cc as written
  } cases[] = {
      {"\"x@evil.test> RET=FULL ENVID=z\"@victim.test",
       "\"a@evil.test> ORCPT=rfc822;b\"@victim.test", "\"ana maria\"@x.test", "",
       "From: <\"x@evil.test> RET=FULL ENVID=z\"@victim.test>\r\n"
       "To: <\"a@evil.test> ORCPT=rfc822;b\"@victim.test>\r\n"
       "Cc: <\"ana maria\"@x.test>\r\n"},
      {"Ana <ana@example.com>", "bob@example.org", "\"a\\\"b\"@x.test", "",
       "From: \"Ana\" <ana@example.com>\r\nTo: <bob@example.org>\r\n"
       "Cc: <\"a\\\"b\"@x.test>\r\n"},
      // A tab is quoted-string text in a header, but has no form in a path.
      {"ana@example.com", "bob@example.org", "\"a\tb\"@x.test",
       "failed to parse mail address \"\\\"a\\tb\\\"@x.test\": smtp: control character "
       "in local part in envelope address \"a\\tb@x.test\"",
       ""},
      {"\"a\\\tb\"@x.test", "bob@example.org", "",
       "failed to parse mail address \"\\\"a\\\\\\tb\\\"@x.test\": smtp: control "
       "character in local part in envelope address \"a\\tb@x.test\"",
       ""},
      // "<" local "@x.test>," must fit a continuation line of 998 octets.
      {"ana@example.com", std::string(987, 'a') + "@x.test", "", "",
       "From: <ana@example.com>\r\nTo:\r\n <" + std::string(987, 'a') + "@x.test>\r\n"},
      {"ana@example.com", std::string(988, 'a') + "@x.test", "",
       "failed to parse mail address \"" + std::string(988, 'a') +
           "@x.test\": mail: address too long for a header line",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " | " + c.to + " | " + c.cc);
    request_.From = c.from;
    request_.To = c.to;
    request_.Cc = c.cc;
    std::unique_ptr<Message> m;
    Error err = ComposeMessage(request_, env_, &m);
    EXPECT_EQ(err.text(), c.want_error);
    // A refused case has nothing to write. The rest compose again through ComposeAndWrite.
    if (err.failed()) continue;
    std::string out = ComposeAndWrite();
    // Headers are compared from From onward, skipping the CR LF before it.
    size_t from = out.find("\r\nFrom:");
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(out.substr(from + 2, c.want_headers.size()), c.want_headers);
  }
}

// ---- Long words: no line over 998 octets (RFC 5322 2.1.1)

std::string Repeat(const std::string& s, size_t n) {
  // n copies of s; an n of 0 gives an empty string.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The header `name` of `block`, unfolded: each CR LF that starts a
// continuation line removed (RFC 5322 2.2.3), the blank after the colon
// dropped.
std::string Unfolded(const std::string& block, const std::string& name) {
  // The last occurrence after a line break is taken, but a header at the very start of block is
  // preferred over it.
  size_t at = block.rfind("\r\n" + name + ":", std::string::npos);
  if (block.compare(0, name.size() + 1, name + ":") == 0) at = 0;
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return "";
  // Skips the CR LF (absent at position 0), the name and the colon.
  at += (at == 0 ? 0 : 2) + name.size() + 1;
  std::string value;
  for (;;) {
    size_t end = block.find("\r\n", at);
    value.append(block, at, end - at);
    // A following line that begins with a blank continues the header: its CR LF is dropped and the
    // blank is kept.
    if (end + 2 >= block.size() || block[end + 2] != ' ') break;
    at = end + 2;
  }
  // For example, "Subject:\r\n A\r\n B\r\n" collects " A B", and dropping the leading blank gives
  // "A B".
  return value.substr(0, 1) == " " ? value.substr(1) : value;
}

// An unstructured value read back as a reader does (RFC 2047 6.2): Q words
// labelled UTF-8 decoded, the blank between two encoded words dropped.
std::string DecodeUnstructured(const std::string& value) {
  std::string out;
  bool prev_encoded = false;
  size_t at = 0;
  for (bool first = true;; first = false) {
    size_t space = value.find(' ', at);
    std::string word = value.substr(at, space == std::string::npos ? space : space - at);
    // Only words labelled with uppercase "UTF-8" and "q" count as encoded. The lowercase "utf-8"
    // words of display names stay as they are, which is why From is checked through ParseAddress
    // instead.
    bool encoded = word.size() >= 12 && word.compare(0, 10, "=?UTF-8?q?") == 0 &&
                   word.compare(word.size() - 2, 2, "?=") == 0;
    // The blank between two encoded words disappears and any other stays: "=?UTF-8?q?a_b?=
    // =?UTF-8?q?c?= d" reads "a bc d".
    if (!first && !(prev_encoded && encoded)) out += ' ';
    if (encoded) {
      // Stops before the closing "?=", turning "_" into a blank and "=XX" into the byte with that
      // hex value.
      for (size_t i = 10; i + 2 < word.size(); ++i) {
        if (word[i] == '_') {
          out += ' ';
        } else if (word[i] == '=') {
          out += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += word[i];
        }
      }
    } else {
      out += word;
    }
    prev_encoded = encoded;
    if (space == std::string::npos) return out;
    at = space + 1;
  }
}

// The value of `param` in a header value, plain and quoted or in RFC 2231
// sections (param*0*=utf-8''..., param*1*=...), percent-decoded.
std::string ParameterValue(const std::string& value, const std::string& param) {
  // The "; " before the name keeps "name" from matching inside "filename". The 4 octets skipped
  // besides the name are "; ", "=" and the opening quote.
  size_t plain = value.find("; " + param + "=\"");
  if (plain != std::string::npos) {
    size_t start = plain + param.size() + 4;
    return value.substr(start, value.find('"', start) - start);
  }
  std::string joined;
  // Sections are numbered from 0 and collected until a number is missing. Only section 0 carries
  // the charset and empty language, which are checked and skipped.
  for (int n = 0;; ++n) {
    std::string key = param + "*" + std::to_string(n) + "*=";
    size_t at = value.find("; " + key);
    if (at == std::string::npos) break;
    at += key.size() + 2;
    if (n == 0) {
      EXPECT_EQ(value.compare(at, 7, "utf-8''"), 0) << value;
      at += 7;
    }
    // A section ends at the next ";" or at the end of the value.
    joined += value.substr(at, value.find(';', at) - at);
  }
  std::string out;
  // Percent escapes are decoded only after the sections are joined.
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '%') {
      out += static_cast<char>(std::stoi(joined.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += joined[i];
    }
  }
  return out;
}

std::string HeaderBlock(const std::string& out, size_t from) {
  // Runs from `from` through the CR LF that ends the last header line and leaves out the blank
  // line, so Unfolded finds a line end after every header.
  return out.substr(from, out.find("\r\n\r\n", from) + 2 - from);
}

struct LongCase {
  std::string subject;
  std::string from;
  std::string name;        // the attachment's file name; empty: none
  std::string want_lines;  // a header written exactly so; empty: not pinned
};

TEST_F(MessageTest, LongWordsStayWithinLineLimit) {
  // Its escaped form %E6%BC%A2 takes 9 octets. Sections end between whole characters: the first
  // holds six (16 + 54 + ";" = 71 octets), though one more %XX would still fit in 78, and the
  // second holds seven (9 + 63 + 1 = 73).
  const std::string han = "\xE6\xBC\xA2";  // 漢
  const std::string e = "\xC3\xA9";        // é
  // One full encoded word is 10 octets of prefix, 63 of text and 2 of suffix, 75 in all, or 76
  // with the blank of its continuation line. 998 "x"s go out as 15 such words and one of 53.
  const std::string q63 = "=?UTF-8?q?" + std::string(63, 'x') + "?=";
  // The 996-octet display name goes out as 15 words of 63 and one of 51, 996 in all.
  const std::string n63 = "=?utf-8?q?" + std::string(63, 'N') + "?=";
  // The 952-octet name splits as 57, nine sections of 64, five of 63 and 4. Each line is 78: "
  // filename*0*=utf-8''" is 20 octets before 57 and ";". For 951 plus ".pdf", Content-Disposition
  // would take 44 + 955 = 999, so both parameters go into sections, Content-Type included, whose
  // first line holds 61.
  const LongCase cases[] = {
      // Subjects: a word of 997 octets still fits behind the blank of a
      // continuation line; one more and the subject goes out encoded.
      {std::string(997, 'x'), "", "", "Subject:\r\n " + std::string(997, 'x') + "\r\n"},
      {std::string(997, 'x') + " " + std::string(997, 'y'), "", "",
       "Subject:\r\n " + std::string(997, 'x') + "\r\n " + std::string(997, 'y') + "\r\n"},
      {std::string(998, 'x'), "", "",
       "Subject:" + Repeat("\r\n " + q63, 15) + "\r\n =?UTF-8?q?" + std::string(53, 'x') +
           "?=\r\n"},
      {"Informe " + std::string(1200, 'x') + " final", "", "", ""},
      {Repeat(han, 800), "", "", ""},
      {"Reuni" + e + "n " + Repeat(e + "x", 600) + std::string(999, 'z'), "", "", ""},
      // Display names: the quoted string holds a word of 997 octets with
      // its quotes; a longer one is encoded.
      {"", std::string(995, 'N') + " <ana@example.com>", "",
       "From:\r\n \"" + std::string(995, 'N') + "\"\r\n <ana@example.com>\r\n"},
      {"", std::string(996, 'N') + " <ana@example.com>", "",
       "From:" + Repeat("\r\n " + n63, 15) + "\r\n =?utf-8?q?" + std::string(51, 'N') +
           "?=\r\n <ana@example.com>\r\n"},
      {"", "\"Ana, " + std::string(1500, 'N') + "\" <ana@example.com>", "", ""},
      {"", "\"" + Repeat(han, 700) + "\" <ana@example.com>", "", ""},
      {"", "\"" + std::string(500, 'a') + " " + std::string(996, 'b') + "\" <ana@example.com>", "",
       ""},
      // File names: the Content-Type line of an octet-stream takes 47
      // octets besides the name, so 951 fit and 952 go in RFC 2231
      // sections of at most 78 octets a line.
      {"", "", std::string(951, 'f'),
       "Content-Type: application/octet-stream; name=\"" + std::string(951, 'f') + "\"\r\n"},
      {"", "", std::string(952, 'f'),
       "Content-Disposition: attachment;\r\n filename*0*=utf-8''" + std::string(57, 'f') +
           ";\r\n filename*1*=" + std::string(64, 'f') + ";\r\n filename*2*=" +
           std::string(64, 'f') + ";\r\n filename*3*=" + std::string(64, 'f') +
           ";\r\n filename*4*=" + std::string(64, 'f') + ";\r\n filename*5*=" +
           std::string(64, 'f') + ";\r\n filename*6*=" + std::string(64, 'f') +
           ";\r\n filename*7*=" + std::string(64, 'f') + ";\r\n filename*8*=" +
           std::string(64, 'f') + ";\r\n filename*9*=" + std::string(64, 'f') +
           ";\r\n filename*10*=" + std::string(63, 'f') + ";\r\n filename*11*=" +
           std::string(63, 'f') + ";\r\n filename*12*=" + std::string(63, 'f') +
           ";\r\n filename*13*=" + std::string(63, 'f') +
           ";\r\n filename*14*=" + std::string(63, 'f') + ";\r\n filename*15*=ffff\r\n"},
      // A .pdf name: the Content-Disposition line is the longer, 44 octets
      // besides the name.
      {"", "", std::string(950, 'f') + ".pdf",
       "Content-Disposition: attachment; filename=\"" + std::string(950, 'f') + ".pdf\"\r\n"},
      {"", "", std::string(951, 'f') + ".pdf",
       "Content-Type: application/pdf;\r\n name*0*=utf-8''" + std::string(61, 'f') + ";\r\n"},
      // 255 UTF-16 units of CJK: 2,295 octets once Q-encoded.
      {"", "", Repeat(han, 251) + ".pdf",
       "Content-Type: application/pdf;\r\n name*0*=utf-8''" + Repeat("%E6%BC%A2", 6) +
           ";\r\n name*1*=" + Repeat("%E6%BC%A2", 7) + ";\r\n"},
      {"", "", "informe " + Repeat(e, 200) + " \"final\"?.txt", ""},
      {"", "", Repeat("a" + han + " ", 120) + ".pdf", ""},
  };
  // Each case resets the files and From, so only its own attachment and sender show.
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.subject.substr(0, 40) + "|" + c.from.substr(0, 40) + "|" + c.name.substr(0, 40));
    request_.Subject = c.subject;
    request_.From = c.from.empty() ? "Ana Ruiz <ana@example.com>" : c.from;
    request_.Files.clear();
    env_.files.clear();
    if (!c.name.empty()) {
      request_.Files = {"/datos/" + c.name};
      env_.files["/datos/" + c.name] = "x";
    }
    const std::string out = ComposeAndWrite();
    // Every line, body included, must end in CR LF and hold at most 998 octets before it.
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      ASSERT_LE(end - at, 998u) << out.substr(at, 60);
      at = end + 2;
    }
    if (!c.want_lines.empty()) {
      EXPECT_NE(out.find(c.want_lines), std::string::npos) << out.substr(0, 3000);
    }
    const std::string head = HeaderBlock(out, 0);
    // Subject and From must read back to what was asked for.
    EXPECT_EQ(DecodeUnstructured(Unfolded(head, "Subject")), c.subject);
    Mailbox from;
    Error err = ParseAddress(Unfolded(head, "From"), &from);
    ASSERT_TRUE(err.ok()) << err.text();
    Mailbox want_from;
    ASSERT_TRUE(ParseAddress(request_.From, &want_from).ok());
    EXPECT_EQ(from.name, want_from.name);
    EXPECT_EQ(from.address, "ana@example.com");
    if (c.name.empty()) continue;
    size_t part = out.find("\r\nContent-Disposition:");
    ASSERT_NE(part, std::string::npos);
    const std::string part_head = HeaderBlock(out, part + 2);
    // What is written today, after the replacements, read back.
    std::string safe = c.name;
    // Both parameters show '"' and '?' as '_', so 'informe ... "final"?.txt' reads back as
    // 'informe ... _final__.txt'.
    for (char& ch : safe) {
      if (ch == '"' || ch == '?') ch = '_';
    }
    for (const auto& [header, param] :
         {std::pair<std::string, std::string>{"Content-Disposition", "filename"},
          {"Content-Type", "name"}}) {
      std::string value = ParameterValue(Unfolded(part_head, header), param);
      // A plain parameter may hold an encoded word, which is decoded like a subject.
      if (value.compare(0, 2, "=?") == 0) value = DecodeUnstructured(value);
      EXPECT_EQ(value, safe) << header;
    }
  }
}

// A display name holding a comma is cut by the split: the first half fails.
TEST_F(MessageTest, CcSplitCutsQuotedName) {
  request_.Cc = "\"Doe, John\" <j@example.com>";
  std::unique_ptr<Message> m;
  Error err = ComposeMessage(request_, env_, &m);
  // The split on commas comes before parsing, so the first item is "\"Doe" and its parse error is
  // the one reported.
  EXPECT_EQ(err.text().rfind("failed to parse mail address \"\\\"Doe\": ", 0), 0u) << err.text();
}

TEST_F(MessageTest, MissingAttachmentLeavesNoContainer) {
  request_.Body = "b";
  // A path that does not exist and an empty path are both dropped at composition, leaving a
  // single-part text message with nothing opened.
  request_.Files = {"/no/such/file.pdf", ""};
  std::string out = ComposeAndWrite();
  EXPECT_TRUE(message_->attachments().empty());
  EXPECT_EQ(out.find("multipart"), std::string::npos);
  EXPECT_TRUE(env_.opened.empty());
}

// What the system registers ends up in a part header: a registered type
// that would end that header block, or start lines of its own, is skipped
// and the parts are written as with nothing registered.
TEST_F(MessageTest, RegisteredTypesCannotWriteHeaders) {
  // Each entry's type holds a line break or an unclosed quote.
  const std::vector<os::RegisteredMediaType> registered = {
      {".xyz", "application/x-xyz; a=b\r\n\r\nINJECTED"},
      {".pdf", "application/pdf\r\nX-Injected: yes"},
      {".txt", "text/plain; a=\"b\nINJECTED\""},
      {".csv", "text/csv; charset=\"utf-8"},
  };
  // The lookup returns every registered entry whose extension exactly equals the one asked for.
  env_.types().LookUpRegisteredWith([&](std::string_view ext) {
    std::vector<os::RegisteredMediaType> found;
    for (const auto& entry : registered) {
      if (entry.extension == ext) found.push_back(entry);
    }
    return found;
  });
  request_.Body = "b";
  request_.Files = {"/d/a.xyz", "/d/b.pdf", "/d/c.txt", "/d/d.csv"};
  for (const std::string& path : request_.Files) env_.files[path] = "x";
  std::string part_headers;
  for (const char* name : {"a.xyz", "b.pdf", "c.txt", "d.csv"}) {
    // With its registered type skipped, .pdf falls back to the built-in application/pdf. The other
    // extensions, unknown to the built-in table, get application/octet-stream.
    const std::string type =
        std::string(name) == "b.pdf" ? "application/pdf" : "application/octet-stream";
    part_headers += std::string("\r\n--") + kBoundary +
                    "\r\n"
                    "Content-Disposition: attachment; filename=\"" +
                    name +
                    "\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n"
                    "Content-Type: " +
                    type + "; name=\"" + name +
                    "\"\r\n"
                    "\r\n"
                    "eA==\r\n";
  }
  const std::string out = ComposeAndWrite();
  EXPECT_EQ(out.find("INJECTED"), std::string::npos) << out;
  EXPECT_EQ(out.find("X-Injected"), std::string::npos) << out;
  const std::string first_part = std::string("\r\n--") + kBoundary + "\r\nContent-Disposition";
  ASSERT_NE(out.find(first_part), std::string::npos) << out;
  // Everything from the first attachment delimiter to the close delimiter must equal the parts
  // built above.
  EXPECT_EQ(out.substr(out.find(first_part)), part_headers + "\r\n--" + kBoundary + "--\r\n");
}

}  // namespace
}  // namespace quillrelay::mail
