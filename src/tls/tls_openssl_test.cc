#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "os/thread.h"
#include "tls/tls.h"

namespace quillrelay::tls {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A server that hangs up at once: whatever the client sends is taken, and
// the first read finds the end of the stream.
class HangingUpConn : public net::Conn {
 public:
  Error Read(char*, size_t, size_t* got) override {
    *got = 0;
    return Error();
  }
  Error Write(std::string_view) override { return Error(); }
  Error SetDeadline(net::Deadline deadline) override {
    deadline_ = deadline;
    return Error();
  }
  net::Deadline deadline() const override { return deadline_; }
  void Close() override {}

 private:
  net::Deadline deadline_ = net::kNoDeadline;
};

// The handshake waits for the groundwork only until its connection's
// deadline: a trust file that stalls must not hold the stage.
TEST(TlsPreparationTest, TheHandshakeWaitsForTheGroundworkUntilItsDeadline) {
  struct Case {
    const char* name;
    bool hold_groundwork;
    milliseconds deadline_in;
    const char* error;
  };
  const Case cases[] = {
      {"groundwork ready in time", false, milliseconds(5000),
       "tls: handshake failed: connection closed by peer"},
      {"groundwork held past the deadline", true, milliseconds(200),
       "tls: preparing the context: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    if (c.hold_groundwork) {
      SetPreparationHookForTesting([release, returned] {
        const auto give_up = Clock::now() + milliseconds(10000);
        while (!*release && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));
        *returned = true;
      });
    }
    std::unique_ptr<TlsPreparation> prepared = PrepareTls();
    SetPreparationHookForTesting(nullptr);

    const auto start = Clock::now();
    auto plain = std::make_unique<HangingUpConn>();
    ASSERT_TRUE(plain->SetDeadline(start + c.deadline_in).ok());
    std::unique_ptr<net::Conn> conn;
    Error err = TlsClient(std::move(plain), "localhost", prepared.get(), &conn);
    const auto took = Clock::now() - start;
    EXPECT_EQ(err.text(), c.error);
    EXPECT_LT(took, milliseconds(2000));
    if (c.hold_groundwork) {
      EXPECT_GE(took, milliseconds(200));
      EXPECT_TRUE(os::ThreadLeftBehind());
      // The preparation goes while its thread still works: what that
      // thread holds is its own.
      prepared.reset();
      *release = true;
      while (!*returned) std::this_thread::sleep_for(milliseconds(5));
    }
  }
}

}  // namespace
}  // namespace quillrelay::tls
