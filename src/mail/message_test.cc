#include "mail/message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/version.h"
#include "mail/enviar_correo.h"
#include "os/file.h"
#include "os/memory_file_testing.h"
#include "os/registered_media_types.h"
#include "os/system_error.h"
#include "os/this_os_testing.h"

namespace quillrelay::mail {
namespace {

#define IDENT "quillrelay/" QUILLRELAY_VERSION

// Fixed clock, counting "random" bytes (0, 1, 2, ...), a fixed host name,
// the built-in media types only, and an in-memory file system in front of
// the real one.
class FakeEnvironment : public MailEnvironment {
 public:
  os::LocalTime Now() override { return {2006, 1, 2, 15, 4, 5, 1, -420}; }
  Error Random(unsigned char* out, size_t size) override {
    for (size_t i = 0; i < size; ++i) out[i] = next_random_++;
    return Error();
  }
  Error HostName(std::string* out) override {
    if (host.empty()) return Error::Fail("no host name");
    *out = host;
    return Error();
  }
  Error StatFile(const std::string& path) override {
    if (files.count(path)) return Error();
    return os::StatFile(path);
  }
  Error OpenRead(const std::string& path,
                 std::unique_ptr<os::File>* out) override {
    opened.push_back(path);
    if (auto it = files.find(path); it != files.end()) {
      *out = std::make_unique<os::memory_file_testing::MemoryFile>(it->second);
      return Error();
    }
    return os::OpenRead(path, out);
  }
  const MediaTypeTable& MediaTypes() override { return types_; }
  MediaTypeTable& types() { return types_; }

  std::map<std::string, std::string> files;
  std::vector<std::string> opened;
  std::string host = "testhost";

 private:
  unsigned char next_random_ = 0;
  MediaTypeTable types_;
};

class MessageTest : public testing::Test {
 protected:
  MessageTest() {
    request_.From = "Ana Ruiz <ana@example.com>";
    request_.To = "bob@example.org";
  }

  // Composes request_ and writes the message; the composition must succeed.
  std::string ComposeAndWrite(Error* write_error = nullptr) {
    std::unique_ptr<Message> m;
    Error err = ComposeMessage(request_, env_, &m);
    EXPECT_TRUE(err.ok()) << err.text();
    if (!m) return "";
    message_ = std::move(m);
    StringSink sink;
    int64_t written = -1;
    Error w = message_->WriteTo(sink, &written);
    if (write_error) {
      *write_error = w;
    } else {
      EXPECT_TRUE(w.ok()) << w.text();
    }
    EXPECT_EQ(written, static_cast<int64_t>(sink.data().size()));
    return sink.data();
  }

  FakeEnvironment env_;
  DatosMail request_;
  std::unique_ptr<Message> message_;
};

const char kTopHeaders[] =
    "Date: Mon, 02 Jan 2006 15:04:05 -0700\r\n"
    "MIME-Version: 1.0\r\n"
    "Message-ID: <ABCDEFGHIJKLMNOPQRSTUV@testhost>\r\n";
const char kIdentHeaders[] = "User-Agent: " IDENT
                             "\r\n"
                             "X-Mailer: " IDENT "\r\n";
// Random bytes 22 to 51, after the 22 of the Message-ID.
const char kBoundary[] =
    "161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233";

TEST_F(MessageTest, GoldenWithoutAttachments) {
  request_.Subject = "Informe mensual";
  request_.Body = "Hola Bob,\n\nAdjunto el informe: 1+1=2. \nSaludos";
  EXPECT_EQ(ComposeAndWrite(),
            std::string(kTopHeaders) + "Subject: Informe mensual\r\n" +
                kIdentHeaders +
                "From: \"Ana Ruiz\" <ana@example.com>\r\n"
                "To: <bob@example.org>\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\n"
                "\r\n"
                "Hola Bob,\r\n\r\nAdjunto el informe: 1+1=3D2.=20\r\nSaludos");
  EXPECT_EQ(message_->MessageId(), "<ABCDEFGHIJKLMNOPQRSTUV@testhost>");
}

TEST_F(MessageTest, GoldenNonAsciiNamesAndLongSubject) {
  request_.From = "Jos\xC3\xA9 P\xC3\xA9rez <jose@example.com>";
  request_.To = "\"Zo\xC3\xAB, Ltd.\" <zoe@example.com>";
  request_.Subject =
      "Reuni\xC3\xB3n de coordinaci\xC3\xB3n: se\xC3\xB1"
      "alizaci\xC3\xB3n ferroviaria, "
      "informaci\xC3\xB3n t\xC3\xA9"
      "cnica y pr\xC3\xB3ximas fechas";
  request_.Body = "";
  EXPECT_EQ(ComposeAndWrite(),
            std::string(kTopHeaders) +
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
  request_.Cc = "carla@example.org, Dan <dan@example.net>";
  request_.Bcc = "eve@example.com";
  request_.Subject = "";
  request_.Body = "Adjunto los archivos.\n";
  request_.Files = {"C:\\dir\\informe final.pdf", "/no/such/file.txt",
                  "/datos/a\xC3\xB1o.bin"};
  env_.files["C:\\dir\\informe final.pdf"] = "%PDF-1.4\n";
  env_.files["/datos/a\xC3\xB1o.bin"] = "";
  const std::string b = kBoundary;
  EXPECT_EQ(
      ComposeAndWrite(),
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
  EXPECT_EQ(message_->EnvelopeSender(), "ana@example.com");
  EXPECT_EQ(message_->EnvelopeRecipients(),
            (std::vector<std::string>{"bob@example.org", "carla@example.org",
                                      "dan@example.net", "eve@example.com"}));
}

TEST_F(MessageTest, AttachmentsReadOnlyWhenWritten) {
  request_.Files = {"/datos/late.txt"};
  env_.files["/datos/late.txt"] = "before";
  std::unique_ptr<Message> m;
  ASSERT_TRUE(ComposeMessage(request_, env_, &m).ok());
  EXPECT_TRUE(env_.opened.empty());
  EXPECT_EQ(m->MessageId(), "");
  env_.files["/datos/late.txt"] = "after";
  StringSink sink;
  int64_t written = 0;
  ASSERT_TRUE(m->WriteTo(sink, &written).ok());
  EXPECT_NE(sink.data().find("\r\n\r\nYWZ0ZXI=\r\n"), std::string::npos)
      << sink.data();
}

TEST_F(MessageTest, PlaceholderHostName) {
  env_.host = "";
  std::string out = ComposeAndWrite();
  EXPECT_NE(
      out.find(
          "Message-ID: <ABCDEFGHIJKLMNOPQRSTUV@localhost.localdomain>\r\n"),
      std::string::npos)
      << out;
}

// Failures while writing use real files: one removed after composition, and
// a directory, which opens but cannot be read.
class WriteFailureTest : public MessageTest {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (std::filesystem::temp_directory_path() /
            ("qr_mail_test_" + std::to_string(rd()) + std::to_string(rd())))
               .string();
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The message as written, up to and including the empty line after the
  // part headers of an attachment called `name`, type octet-stream.
  std::string UpToPartHeaders(const std::string& body_part_and_before,
                              const std::string& name) {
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
  ASSERT_TRUE(std::ofstream(path).good());
  request_.Body = "x";
  request_.Files = {path};
  std::unique_ptr<Message> m;
  ASSERT_TRUE(ComposeMessage(request_, env_, &m).ok());
  ASSERT_EQ(m->attachments().size(), 1u);
  ASSERT_TRUE(std::filesystem::remove(path));

  StringSink sink;
  int64_t written = 0;
  Error err = m->WriteTo(sink, &written);
  // Windows words it in the system's message for ERROR_FILE_NOT_FOUND (2),
  // whose text also differs between Windows and Wine.
  const std::string cause = os::this_os_testing::ThisOs() == os::this_os_testing::Os::kWindows
                                ? os::SystemErrorText(2)
                                : "no such file or directory";
  EXPECT_EQ(
      err.text(),
      "failed to write due to previous error: bodyWriter function: open " +
          path + ": " + cause);
  EXPECT_EQ(sink.data(), UpToPartHeaders(Head(), "gone.bin"));
  EXPECT_EQ(written, static_cast<int64_t>(sink.data().size()));
}

TEST_F(WriteFailureTest, ReadFailsAndLaterAttachmentsAreNotAttempted) {
  const std::string folder = dir_ + "/carpeta";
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
  EXPECT_EQ(env_.opened, std::vector<std::string>{folder});
}

// The sink's own failure comes back unchanged, and nothing more is offered
// to the sink after it.
class BrokenSink : public ByteSink {
 public:
  explicit BrokenSink(size_t accept) : accept_(accept) {}
  Error Write(std::string_view data) override {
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
  for (size_t accept : {size_t{0}, size_t{300 * 1024}, size_t{1500 * 1024}}) {
    SCOPED_TRACE(accept);
    BrokenSink sink(accept);
    int64_t written = -1;
    EXPECT_EQ(m->WriteTo(sink, &written).text(), "write: broken pipe");
    EXPECT_LE(written, static_cast<int64_t>(accept));
    EXPECT_EQ(sink.writes_after_failure, 0);
  }
}

struct ComposeCase {
  std::string to, cc, bcc;
  std::string want_error;                  // empty: composition succeeds
  std::vector<std::string> want_envelope;  // recipients when it does
};

TEST_F(MessageTest, CompositionTable) {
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
      {"bob@example.org",
       "bob@example.org",
       "",
       "",
       {"bob@example.org", "bob@example.org"}},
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
      {"bob@example.org",
       "   ",
       "",
       "failed to parse mail address \"\": mail: no address",
       {}},
      {"bob@example.org",
       "",
       " , ",
       "failed to parse mail address \"\": mail: no address",
       {}},
      {"bob@example.org",
       "",
       "  e@example.com  ",
       "",
       {"bob@example.org", "e@example.com"}},
      {" \t ",
       "",
       "",
       "failed to parse mail address \" \\t \": mail: no address",
       {}},
  };
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.to + " | " + c.cc + " | " + c.bcc);
    request_.To = c.to;
    request_.Cc = c.cc;
    request_.Bcc = c.bcc;
    std::unique_ptr<Message> m;
    Error err = ComposeMessage(request_, env_, &m);
    EXPECT_EQ(err.text(), c.want_error);
    if (err.ok()) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->EnvelopeRecipients(), c.want_envelope);
    } else {
      EXPECT_EQ(m, nullptr);
    }
  }
}

// A display name holding a comma is cut by the split: the first half fails.
TEST_F(MessageTest, CcSplitCutsQuotedName) {
  request_.Cc = "\"Doe, John\" <j@example.com>";
  std::unique_ptr<Message> m;
  Error err = ComposeMessage(request_, env_, &m);
  EXPECT_EQ(err.text().rfind("failed to parse mail address \"\\\"Doe\": ", 0),
            0u)
      << err.text();
}

TEST_F(MessageTest, MissingAttachmentLeavesNoContainer) {
  request_.Body = "b";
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
  const std::vector<os::RegisteredMediaType> registered = {
      {".xyz", "application/x-xyz; a=b\r\n\r\nINJECTED"},
      {".pdf", "application/pdf\r\nX-Injected: yes"},
      {".txt", "text/plain; a=\"b\nINJECTED\""},
      {".csv", "text/csv; charset=\"utf-8"},
  };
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
    const std::string type = std::string(name) == "b.pdf" ? "application/pdf"
                                                          : "application/octet-stream";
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
  EXPECT_EQ(out.substr(out.find(first_part)),
            part_headers + "\r\n--" + kBoundary + "--\r\n");
}

}  // namespace
}  // namespace quillrelay::mail
