#include "net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "os/thread.h"

namespace quillrelay::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Deadline In(milliseconds d) { return steady_clock::now() + d; }

// A loopback listener; connections wait in its backlog until accepted.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DialTcpTest, AddressErrors) {
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"::1:25", "dial tcp: address ::1:25: too many colons in address"},
      {"2001:db8::1:587", "dial tcp: address 2001:db8::1:587: too many colons in address"},
      {"localhost", "dial tcp: address localhost: missing port in address"},
      {"[::1:25", "dial tcp: address [::1:25: missing ']' in address"},
      {"127.0.0.1:99999", "dial tcp: address 127.0.0.1:99999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::unique_ptr<Conn> conn;
    EXPECT_EQ(DialTcp(c.address, In(milliseconds(2000)), &conn).text(), c.error);
    EXPECT_EQ(conn, nullptr);
  }
}

TEST(DialTcpTest, RefusedConnection) {
  Listener listener;
  std::string address = listener.Address();
  listener.Close();
  std::unique_ptr<Conn> conn;
  EXPECT_EQ(DialTcp(address, In(milliseconds(2000)), &conn).text(),
            "dial tcp " + address + ": connect: connection refused");
}

TEST(DialTcpTest, RoundTripAndEndOfStream) {
  Listener listener;
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(DialTcp(listener.Address(), In(milliseconds(2000)), &conn).ok());
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(conn->Write("EHLO x\r\n").ok());
  char buffer[64];
  ASSERT_EQ(::read(peer, buffer, sizeof buffer), 8);
  ASSERT_EQ(::write(peer, "220 hi\r\n", 8), 8);
  ::close(peer);
  std::string got;
  for (;;) {
    size_t n = 0;
    ASSERT_TRUE(conn->Read(buffer, sizeof buffer, &n).ok());
    if (n == 0) break;
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "220 hi\r\n");
  conn->Close();
  size_t n = 0;
  Error closed = conn->Read(buffer, sizeof buffer, &n);
  EXPECT_NE(closed.text().find(": use of closed network connection"), std::string::npos)
      << closed.text();
  EXPECT_TRUE(conn->SetDeadline(kNoDeadline).failed());
}

TEST(DialTcpTest, NameGoesThroughTheResolver) {
  Listener listener;
  std::string address = listener.Address();
  address.replace(0, address.find(':'), "localhost");  // may give ::1 first
  std::unique_ptr<Conn> conn;
  Error err = DialTcp(address, In(milliseconds(5000)), &conn);
  ASSERT_TRUE(err.ok()) << err.text();
  int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  if (peer >= 0) ::close(peer);
}

// A resolver that does not answer must not hold the dial past its deadline.
TEST(DialTcpTest, SlowLookupStopsAtTheDeadline) {
  Listener listener;
  std::string address = listener.Address();
  address.replace(0, address.find(':'), "localhost");
  SetLookupDelayForTesting(milliseconds(3000));
  auto start = steady_clock::now();
  std::unique_ptr<Conn> conn;
  Error err = DialTcp(address, In(milliseconds(200)), &conn);
  auto took = steady_clock::now() - start;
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
  Listener listener;
  const std::string literal = listener.Address();
  std::string name = literal;
  name.replace(0, name.find(':'), "localhost");
  os::FailThreadStartsForTesting(true);
  std::unique_ptr<Conn> conn;
  Error err = DialTcp(name, In(milliseconds(5000)), &conn);
  Error by_literal = DialTcp(literal, In(milliseconds(5000)), &conn);
  os::FailThreadStartsForTesting(false);
  EXPECT_EQ(err.text().rfind("dial tcp: lookup localhost: cannot start thread: ", 0), 0u)
      << err.text();
  ASSERT_TRUE(by_literal.ok()) << by_literal.text();
  int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  if (peer >= 0) ::close(peer);
}

TEST(DialTcpTest, ReadDeadline) {
  Listener listener;  // never answers
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(DialTcp(listener.Address(), In(milliseconds(2000)), &conn).ok());
  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(200))).ok());
  char buffer[16];
  size_t n = 0;
  auto start = steady_clock::now();
  Error err = conn->Read(buffer, sizeof buffer, &n);
  auto waited = steady_clock::now() - start;
  ASSERT_TRUE(err.failed());
  // "read tcp 127.0.0.1:<local>->127.0.0.1:<port>: i/o timeout"
  EXPECT_EQ(err.text().rfind("read tcp 127.0.0.1:", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("->" + listener.Address() + ": i/o timeout"), std::string::npos)
      << err.text();
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(2000));

  // A deadline in the past fails writes at once, too.
  ASSERT_TRUE(conn->SetDeadline(steady_clock::now() - milliseconds(1)).ok());
  Error write = conn->Write("NOOP\r\n");
  EXPECT_NE(write.text().find("write tcp 127.0.0.1:"), std::string::npos) << write.text();
  EXPECT_NE(write.text().find(": i/o timeout"), std::string::npos) << write.text();
}

TEST(DialUnixTest, MissingAndPresentSocket) {
  char dir_template[] = "/tmp/qr-net-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/smtp.sock";

  std::unique_ptr<Conn> conn;
  EXPECT_EQ(DialUnix(path, In(milliseconds(2000)), &conn).text(),
            "dial unix " + path + ": connect: no such file or directory");

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_TRUE(DialUnix(path, In(milliseconds(2000)), &conn).ok());
  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(100))).ok());
  char buffer[8];
  size_t n = 0;
  EXPECT_EQ(conn->Read(buffer, sizeof buffer, &n).text(),
            "read unix " + path + ": i/o timeout");
  conn.reset();
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace quillrelay::net
