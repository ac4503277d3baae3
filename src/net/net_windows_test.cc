#include "net/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <afunix.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "os/system_error.h"
#include "os/thread.h"

namespace quillrelay::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Deadline In(milliseconds d) { return steady_clock::now() + d; }

// The test's own sockets need Winsock started; the library's start is its
// own business.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Waits at most `ms` for `s` to become readable.
bool Readable(SOCKET s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &limit) == 1;
}

// A socket closed on destruction.
class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  void Close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

  // Accepts one connection, waiting at most two seconds.
  SOCKET Accept() const {
    if (!Readable(s_, 2000)) return INVALID_SOCKET;
    return ::accept(s_, nullptr, nullptr);
  }

 private:
  SOCKET s_;
};

// A loopback TCP listener; connections wait in its backlog until accepted.
class Listener : public Socket {
 public:
  Listener() : Socket(Open()) {
    sockaddr_in sa{};
    int len = sizeof sa;
    EXPECT_EQ(::getsockname(get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static SOCKET Open() {
    EXPECT_TRUE(StartWinsock());
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(s, 8), 0);
    return s;
  }

  int port_ = 0;
};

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
  const std::string address = listener.Address();
  listener.Close();
  std::unique_ptr<Conn> conn;
  // Windows retries a refused connect for about two seconds before it
  // gives up; the deadline leaves room for that.
  EXPECT_EQ(DialTcp(address, In(milliseconds(8000)), &conn).text(),
            "dial tcp " + address + ": connect: " + os::SystemErrorText(WSAECONNREFUSED));
  EXPECT_EQ(conn, nullptr);
}

TEST(DialTcpTest, RoundTripAndEndOfStream) {
  Listener listener;
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(DialTcp(listener.Address(), In(milliseconds(2000)), &conn).ok());
  Socket peer(listener.Accept());
  ASSERT_NE(peer.get(), INVALID_SOCKET);
  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(5000))).ok());
  ASSERT_TRUE(conn->Write("EHLO x\r\n").ok());
  char buffer[64];
  ASSERT_TRUE(Readable(peer.get(), 2000));
  ASSERT_EQ(::recv(peer.get(), buffer, sizeof buffer, 0), 8);
  EXPECT_EQ(std::string(buffer, 8), "EHLO x\r\n");
  ASSERT_EQ(::send(peer.get(), "220 hi\r\n", 8, 0), 8);
  peer.Close();
  std::string got;
  Error read = ReadAll(conn.get(), &got);
  ASSERT_TRUE(read.ok()) << read.text();
  EXPECT_EQ(got, "220 hi\r\n");
  conn->Close();
  size_t n = 0;
  Error closed = conn->Read(buffer, sizeof buffer, &n);
  EXPECT_NE(closed.text().find(": use of closed network connection"), std::string::npos)
      << closed.text();
  EXPECT_TRUE(conn->SetDeadline(kNoDeadline).failed());
  conn->Close();  // harmless twice
}

TEST(DialTcpTest, NameGoesThroughTheResolver) {
  Listener listener;
  std::string address = listener.Address();
  address.replace(0, address.find(':'), "localhost");  // may give ::1 first
  std::unique_ptr<Conn> conn;
  Error err = DialTcp(address, In(milliseconds(5000)), &conn);
  ASSERT_TRUE(err.ok()) << err.text();
  Socket peer(listener.Accept());
  EXPECT_NE(peer.get(), INVALID_SOCKET);
}

// A resolver that does not answer must not hold the dial past its deadline.
TEST(DialTcpTest, SlowLookupStopsAtTheDeadline) {
  Listener listener;
  std::string address = listener.Address();
  address.replace(0, address.find(':'), "localhost");
  SetLookupDelayForTesting(milliseconds(3000));
  const auto start = steady_clock::now();
  std::unique_ptr<Conn> conn;
  Error err = DialTcp(address, In(milliseconds(200)), &conn);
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
  Socket peer(listener.Accept());
  EXPECT_NE(peer.get(), INVALID_SOCKET);
}

TEST(DialTcpTest, ReadDeadline) {
  Listener listener;  // never answers
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(DialTcp(listener.Address(), In(milliseconds(2000)), &conn).ok());
  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(200))).ok());
  char buffer[16];
  size_t n = 0;
  const auto start = steady_clock::now();
  Error err = conn->Read(buffer, sizeof buffer, &n);
  const auto waited = steady_clock::now() - start;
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

// AF_UNIX stream sockets exist from Windows 10 1803 on; Wine 8 has none
// and refuses the socket with WSAEAFNOSUPPORT. Where the system can make a
// listener, a real round trip; where it refuses in exactly that way,
// DialUnix must name that refusal.
TEST(DialUnixTest, RoundTripOrTheSystemsRefusal) {
  ASSERT_TRUE(StartWinsock());
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("qr-net-" + std::to_string(::GetCurrentProcessId()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::u8string wide_path = (dir / "smtp.sock").u8string();
  const std::string path(wide_path.begin(), wide_path.end());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};

  Socket listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (listener.get() == INVALID_SOCKET) {
    const int code = ::WSAGetLastError();
    ASSERT_EQ(code, WSAEAFNOSUPPORT) << "socket(AF_UNIX) failed otherwise";
    std::unique_ptr<Conn> conn;
    EXPECT_EQ(DialUnix(path, In(milliseconds(2000)), &conn).text(),
              "dial unix " + path + ": socket: " + os::SystemErrorText(WSAEAFNOSUPPORT));
    EXPECT_EQ(conn, nullptr);
    return;
  }

  std::unique_ptr<Conn> conn;
  Error missing = DialUnix(path, In(milliseconds(2000)), &conn);
  EXPECT_EQ(missing.text().rfind("dial unix " + path + ": connect: ", 0), 0u) << missing.text();
  EXPECT_EQ(conn, nullptr);

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
      << ::WSAGetLastError();
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  Error dial = DialUnix(path, In(milliseconds(2000)), &conn);
  ASSERT_TRUE(dial.ok()) << dial.text();
  Socket peer(listener.Accept());
  ASSERT_NE(peer.get(), INVALID_SOCKET);

  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(100))).ok());
  char buffer[16];
  size_t n = 0;
  EXPECT_EQ(conn->Read(buffer, sizeof buffer, &n).text(), "read unix " + path + ": i/o timeout");

  ASSERT_TRUE(conn->SetDeadline(In(milliseconds(5000))).ok());
  ASSERT_TRUE(conn->Write("QUIT\r\n").ok());
  ASSERT_TRUE(Readable(peer.get(), 2000));
  ASSERT_EQ(::recv(peer.get(), buffer, sizeof buffer, 0), 6);
  EXPECT_EQ(std::string(buffer, 6), "QUIT\r\n");
  ASSERT_EQ(::send(peer.get(), "221 bye\r\n", 9, 0), 9);
  peer.Close();
  std::string got;
  Error read = ReadAll(conn.get(), &got);
  ASSERT_TRUE(read.ok()) << read.text();
  EXPECT_EQ(got, "221 bye\r\n");
}

}  // namespace
}  // namespace quillrelay::net
