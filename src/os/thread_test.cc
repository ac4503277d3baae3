/*
 * Tests for starting threads, for leaving a running thread behind, and for DeadlineWorker, mostly
 * as tables of cases run under SCOPED_TRACE. FailThreadStartsForTesting is switched on only around
 * the one start it should break, so every other start in the process works normally.
 */
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
    // Reset at once, before any expectation can return early, so later cases and tests can still
    // start threads.
    FailThreadStartsForTesting(false);
    if (c.fail) {
      // rfind with position 0 matches only at the start, so this checks that the text begins with
      // the prefix.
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
  // The body is still spinning on `release` here, so the thread is left behind while it runs.
  LeaveThreadBehind(thread);
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(ThreadLeftBehind());
  release = true;
  while (!finished) std::this_thread::yield();
}

// The caller waits for a worker only until its deadline, and gets what the
// work left only when it finished.
TEST(DeadlineWorkerTest, WaitsUntilTheWorkEndsOrTheDeadline) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    milliseconds work_takes;
    milliseconds deadline_in;
    bool finished;
  };
  const Case cases[] = {
      {"done well before the deadline", milliseconds(0), milliseconds(5000), true},
      {"done with no deadline at all", milliseconds(50), milliseconds::max(), true},
      {"still at work at the deadline", milliseconds(3000), milliseconds(200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the work owns outlives both the caller's wait and the worker.
    auto result = std::make_shared<std::atomic<int>>(0);
    const auto start = Clock::now();
    {
      DeadlineWorker worker;
      const milliseconds takes = c.work_takes;
      ASSERT_TRUE(worker
                      .Start([result, takes] {
                        std::this_thread::sleep_for(takes);
                        *result = 42;
                      })
                      .ok());
      const Clock::time_point deadline =
          c.deadline_in == milliseconds::max() ? Clock::time_point::max() : start + c.deadline_in;
      EXPECT_EQ(worker.WaitUntil(deadline), c.finished);
      // A second wait gives the same answer, and at once.
      const auto again = Clock::now();
      EXPECT_EQ(worker.WaitUntil(deadline), c.finished);
      // The second wait must come back within 100 ms rather than block again.
      EXPECT_LT(Clock::now() - again, milliseconds(100));
      if (c.finished) {
        EXPECT_EQ(result->load(), 42);
      } else {
        EXPECT_EQ(result->load(), 0);
        EXPECT_TRUE(ThreadLeftBehind());
      }
    }  // the worker goes; work left behind goes on alone
    const auto took = Clock::now() - start;
    if (!c.finished) {
      // With a 200 ms deadline and 3000 ms of work, at least 200 ms must pass, and under 2000 ms
      // shows that ending the worker did not wait for the work.
      EXPECT_GE(took, milliseconds(200));
      EXPECT_LT(took, milliseconds(2000));
    }
  }
}

TEST(DeadlineWorkerTest, NothingStartedIsNothingToWaitFor) {
  struct Case {
    const char* name;
    bool fail_start;
  };
  const Case cases[] = {{"never started", false}, {"no thread to be had", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineWorker worker;
    if (c.fail_start) {
      bool ran = false;
      FailThreadStartsForTesting(true);
      Error err = worker.Start([&ran] { ran = true; });
      FailThreadStartsForTesting(false);
      EXPECT_EQ(err.text().rfind("cannot start thread: ", 0), 0u) << err.text();
      EXPECT_FALSE(ran);
    }
    // A worker with no thread answers true even for a deadline that has already passed.
    EXPECT_TRUE(worker.WaitUntil(std::chrono::steady_clock::now()));
  }
}

}  // namespace
}  // namespace quillrelay::os
