#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace quillrelay::os {
namespace {

TEST(StartThreadTest, RunsTheBodyOrSaysWhyNot) {
  struct Case {
    const char* name;
    bool fail;
  };
  const Case cases[] = {{"a thread to be had", false}, {"the system out of threads", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran{false};
    std::thread thread;
    FailThreadStartsForTesting(c.fail);
    Error err = StartThread([&ran] { ran = true; }, &thread);
    FailThreadStartsForTesting(false);
    if (c.fail) {
      EXPECT_EQ(err.text().rfind("cannot start thread: ", 0), 0u) << err.text();
      // The system's own words follow.
      EXPECT_GT(err.text().size(), std::string("cannot start thread: ").size());
      EXPECT_FALSE(thread.joinable());
      EXPECT_FALSE(ran);
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      ASSERT_TRUE(thread.joinable());
      thread.join();
      EXPECT_TRUE(ran);
    }
  }
}

TEST(StartThreadTest, LeavingBehindIsRemembered) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::thread thread;
  ASSERT_TRUE(StartThread(
                  [&] {
                    while (!release) std::this_thread::yield();
                    finished = true;
                  },
                  &thread)
                  .ok());
  LeaveThreadBehind(thread);
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(ThreadLeftBehind());
  release = true;
  while (!finished) std::this_thread::yield();
}

}  // namespace
}  // namespace quillrelay::os
