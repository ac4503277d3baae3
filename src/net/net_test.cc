#include "net/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "net/sockets_testing.h"
#include "os/system_error.h"
#include "os/this_os_testing.h"
#include "os/thread.h"

namespace quillrelay::net {
namespace {

using os::this_os_testing::Os;
using os::this_os_testing::ThisOs;
using sockets_testing::TestSocket;
using sockets_testing::UnixSocketsRefusal;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

Deadline In(milliseconds d) { return steady_clock::now() + d; }

// Reads from `conn` until the end of the stream, within a bounded number
// of reads.
Error ReadAll(Conn* conn, std::string* got) {
  char buffer[64];
  for (int i = 0; i < 1000; ++i) {
    size_t n = 0;
    if (Error err = conn->Read(buffer, sizeof buffer, &n); err.failed()) return err;
    if (n == 0) return Error();
    got->append(buffer, n);
  }
  return Error::Fail("no end of stream");
}

// DialTcp to "<host>:<port>", as the test listeners write their address.
Error DialTo(const std::string& address, Deadline deadline, std::unique_ptr<Conn>* conn) {
  const size_t colon = address.rfind(':');
  return DialTcp(address.substr(0, colon), std::stoll(address.substr(colon + 1)), deadline, conn);
}

// "127.0.0.1:<port>" with the host spelled as a name the resolver must look
// up; "localhost" may give ::1 first.
std::string ByName(std::string address) {
  return address.replace(0, address.find(':'), "localhost");
}

// A fresh directory of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    std::random_device random;
    std::error_code ec;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      fs::path candidate = fs::temp_directory_path(ec) / ("qr-net-" + std::to_string(random()));
      if (!ec && fs::create_directory(candidate, ec)) path_ = candidate;
    }
    EXPECT_FALSE(path_.empty()) << ec.message();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // `name` inside the directory, in UTF-8.
  std::string File(const char* name) const {
    const std::u8string text = (path_ / name).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  std::filesystem::path path_;
};

TEST(DialTcpTest, AddressErrors) {
  struct Case {
    const char* host;
    int64_t port;
    const char* error;
  };
  const Case cases[] = {
      {"::1", 25, "dial tcp: address ::1:25: too many colons in address"},
      {"2001:db8::1", 587, "dial tcp: address 2001:db8::1:587: too many colons in address"},
      {"[::1", 25, "dial tcp: address [::1:25: missing ']' in address"},
      {"127.0.0.1", 99999, "dial tcp: address 127.0.0.1:99999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<Conn> conn;
    EXPECT_EQ(DialTcp(c.host, c.port, In(milliseconds(2000)), &conn).text(), c.error);
    EXPECT_EQ(conn, nullptr);
  }
}

TEST(DialTcpTest, RefusedConnection) {
  std::string address;
  TestSocket listener = TestSocket::ListenTcp(&address);
  listener.Close();
  // Windows words it in the system's text for WSAECONNREFUSED (10061).
  const std::string cause =
      ThisOs() == Os::kWindows ? os::SystemErrorText(10061) : "connection refused";
  std::unique_ptr<Conn> conn;
  // Windows retries a refused connect for about two seconds before it
  // gives up; the deadline leaves room for that.
  EXPECT_EQ(DialTo(address, In(milliseconds(8000)), &conn).text(),
            "dial tcp " + address + ": connect: " + cause);
  EXPECT_EQ(conn, nullptr);
}

TEST(DialTcpTest, RoundTripAndEndOfStream) {
  std::string address;
  TestSocket listener = TestSocket::ListenTcp(&address);
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(DialTo(address, In(milliseconds(2000)), &conn).ok());
  TestSocket peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(5000))).ok());
  ASSERT_TRUE(conn->Write("EHLO x\r\n").ok());
  EXPECT_EQ(peer.Receive(64), "EHLO x\r\n");
  ASSERT_TRUE(peer.Send("220 hi\r\n"));
  peer.Close();
  std::string got;
  Error read = ReadAll(conn.get(), &got);
  ASSERT_TRUE(read.ok()) << read.text();
  EXPECT_EQ(got, "220 hi\r\n");
  conn->Close();
  char buffer[16];
  size_t n = 0;
  Error closed = conn->Read(buffer, sizeof buffer, &n);
  EXPECT_NE(closed.text().find(": use of closed network connection"), std::string::npos)
      << closed.text();
  EXPECT_TRUE(conn->SetDeadline(kNoDeadline).failed());
  conn->Close();  // harmless twice
}

TEST(DialTcpTest, NameGoesThroughTheResolver) {
  std::string address;
  TestSocket listener = TestSocket::ListenTcp(&address);
  std::unique_ptr<Conn> conn;
  Error err = DialTo(ByName(address), In(milliseconds(5000)), &conn);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(listener.Accept().valid());
}

// A resolver that does not answer must not hold the dial past its deadline.
TEST(DialTcpTest, SlowLookupStopsAtTheDeadline) {
  std::string address;
  TestSocket listener = TestSocket::ListenTcp(&address);
  SetLookupDelayForTesting(milliseconds(3000));
  const auto start = steady_clock::now();
  std::unique_ptr<Conn> conn;
  Error err = DialTo(ByName(address), In(milliseconds(200)), &conn);
  const auto took = steady_clock::now() - start;
  SetLookupDelayForTesting(milliseconds(0));
  EXPECT_EQ(err.text(), "dial tcp: lookup localhost: i/o timeout");
  EXPECT_LT(took, milliseconds(2000));
  // The lookup thread is still asleep: the process must know, to end
  // without waiting on it.
  EXPECT_TRUE(os::ThreadLeftBehind());
}

// A system out of threads fails the lookup with an error, never unwinds;
// a literal needs no thread and still connects.
TEST(DialTcpTest, NoThreadForTheLookup) {
  std::string literal;
  TestSocket listener = TestSocket::ListenTcp(&literal);
  os::FailThreadStartsForTesting(true);
  std::unique_ptr<Conn> conn;
  Error err = DialTo(ByName(literal), In(milliseconds(5000)), &conn);
  Error by_literal = DialTo(literal, In(milliseconds(5000)), &conn);
  os::FailThreadStartsForTesting(false);
  EXPECT_EQ(err.text().rfind("dial tcp: lookup localhost: cannot start thread: ", 0), 0u)
      << err.text();
  ASSERT_TRUE(by_literal.ok()) << by_literal.text();
  EXPECT_TRUE(listener.Accept().valid());
}

TEST(DialTcpTest, ReadDeadline) {
  std::string address;
  TestSocket listener = TestSocket::ListenTcp(&address);  // never answers
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(DialTo(address, In(milliseconds(2000)), &conn).ok());
  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(200))).ok());
  char buffer[16];
  size_t n = 0;
  const auto start = steady_clock::now();
  Error err = conn->Read(buffer, sizeof buffer, &n);
  const auto waited = steady_clock::now() - start;
  ASSERT_TRUE(err.failed());
  // "read tcp 127.0.0.1:<local>->127.0.0.1:<port>: i/o timeout"
  EXPECT_EQ(err.text().rfind("read tcp 127.0.0.1:", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("->" + address + ": i/o timeout"), std::string::npos) << err.text();
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(2000));

  // A deadline in the past fails writes at once, too.
  ASSERT_TRUE(conn->SetDeadline(steady_clock::now() - milliseconds(1)).ok());
  Error write = conn->Write("NOOP\r\n");
  EXPECT_EQ(write.text().rfind("write tcp 127.0.0.1:", 0), 0u) << write.text();
  EXPECT_NE(write.text().find(": i/o timeout"), std::string::npos) << write.text();
}

TEST(DialUnixTest, RefusedAddresses) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const std::string too_long(108, 'p');
  const std::string with_nul("a\0b", 3);
  const Case cases[] = {
      {"path as long as sun_path", too_long,
       "dial unix " + too_long + ": invalid address: path too long"},
      {"NUL in the path", with_nul,
       "dial unix " + with_nul + ": invalid address: path contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Conn> conn;
    EXPECT_EQ(DialUnix(c.path, In(milliseconds(2000)), &conn).text(), c.error);
    EXPECT_EQ(conn, nullptr);
  }
}

// Where the system can make a listener, a missing socket, then a real
// round trip; where it has no Unix-domain sockets (Wine 8), DialUnix must
// name that refusal.
TEST(DialUnixTest, MissingSocketThenRoundTripOrTheSystemsRefusal) {
  TempDir dir;
  const std::string path = dir.File("smtp.sock");
  std::unique_ptr<Conn> conn;
  if (int refusal = UnixSocketsRefusal(); refusal != 0) {
    EXPECT_EQ(DialUnix(path, In(milliseconds(2000)), &conn).text(),
              "dial unix " + path + ": socket: " + os::SystemErrorText(refusal));
    EXPECT_EQ(conn, nullptr);
    return;
  }

  // Linux words a missing socket file as ENOENT; Windows in words of its
  // own, after the same prefix.
  Error missing = DialUnix(path, In(milliseconds(2000)), &conn);
  if (ThisOs() == Os::kLinux) {
    EXPECT_EQ(missing.text(), "dial unix " + path + ": connect: no such file or directory");
  } else {
    EXPECT_EQ(missing.text().rfind("dial unix " + path + ": connect: ", 0), 0u) << missing.text();
  }
  EXPECT_EQ(conn, nullptr);

  TestSocket listener = TestSocket::ListenUnix(path);
  Error dial = DialUnix(path, In(milliseconds(2000)), &conn);
  ASSERT_TRUE(dial.ok()) << dial.text();
  TestSocket peer = listener.Accept();
  ASSERT_TRUE(peer.valid());

  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(100))).ok());
  char buffer[16];
  size_t n = 0;
  EXPECT_EQ(conn->Read(buffer, sizeof buffer, &n).text(), "read unix " + path + ": i/o timeout");

  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(5000))).ok());
  ASSERT_TRUE(conn->Write("QUIT\r\n").ok());
  EXPECT_EQ(peer.Receive(16), "QUIT\r\n");
  ASSERT_TRUE(peer.Send("221 bye\r\n"));
  peer.Close();
  std::string got;
  Error read = ReadAll(conn.get(), &got);
  ASSERT_TRUE(read.ok()) << read.text();
  EXPECT_EQ(got, "221 bye\r\n");
}

}  // namespace
}  // namespace quillrelay::net
