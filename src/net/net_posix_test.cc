#include "net/net.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/sockets_testing.h"

namespace quillrelay::net {
namespace {

using sockets_testing::TestSocket;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A Unix-domain listener whose backlog is full refuses a non-blocking
// connect with EAGAIN, and Linux gives nothing to wait on for room: the
// dial tries again until its deadline, then says it timed out, not that
// the resource was unavailable.
TEST(DialUnixTest, FullBacklogWaitsUntilTheDeadline) {
  char dir_template[] = "/tmp/qr-net-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/smtp.sock";
  TestSocket listener = TestSocket::ListenUnix(path);  // never accepts

  std::vector<std::unique_ptr<Conn>> waiting;
  Error err;
  auto took = steady_clock::duration::zero();
  for (int i = 0; i < 64 && err.ok(); ++i) {
    std::unique_ptr<Conn> conn;
    const auto start = steady_clock::now();
    err = DialUnix(path, steady_clock::now() + milliseconds(200), &conn);
    took = steady_clock::now() - start;
    if (err.ok()) waiting.push_back(std::move(conn));
  }
  EXPECT_EQ(err.text(), "dial unix " + path + ": i/o timeout");
  EXPECT_FALSE(waiting.empty());
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, milliseconds(2000));

  waiting.clear();
  listener.Close();
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace quillrelay::net
