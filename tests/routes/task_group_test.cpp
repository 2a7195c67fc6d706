/*
 * Checks that waiting for a group of tasks ends at the last task or at the deadline, whichever
 * comes first, and that a passed deadline does not cancel the tasks. A gate holds tasks back so
 * that a test decides when they finish. Deadlines are given in system time, while elapsed time is
 * measured on the steady clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task_group.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lets a test hold tasks until it opens the gate.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock guard(lock);
    // The predicate lets a task that arrives after the release pass at once and sends spurious
    // wake-ups back to waiting.
    cv.wait(guard, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard guard(lock);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WaitUntil, PastDeadlineReturnsAtOnceAndLateTasksStillStore) {
  // The tasks outlive the group, so they share ownership of all they touch; references to locals
  // could dangle if the test ended early.
  auto gate = std::make_shared<Gate>();
  auto results = std::make_shared<std::vector<int>>();
  auto resultsLock = std::make_shared<std::mutex>();
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i)
      group.spawn([=] {
        gate->wait();
        std::lock_guard guard(*resultsLock);
        results->push_back(i);
      });
    auto start = Clock::now();
    waitUntil(group, std::chrono::system_clock::now() - 1s);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(group.done());
    // The group goes away here while its tasks are still blocked.
  }
  gate->release();
  auto deadline = Clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard guard(*resultsLock);
      if (results->size() == 3) break;
    }
    ASSERT_LT(Clock::now(), deadline) << "late tasks never stored their results";
    std::this_thread::sleep_for(5ms);
  }
}

TEST(WaitUntil, ReturnsWhenTheLastTaskEndsLongBeforeTheDeadline) {
  TaskGroup group;
  std::atomic<int> finished{0};
  for (int i = 1; i <= 4; ++i)
    group.spawn([&finished, i] {
      std::this_thread::sleep_for(i * 20ms);
      ++finished;
    });
  auto start = Clock::now();
  waitUntil(group, std::chrono::system_clock::now() + 60s);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(finished.load(), 4);
  EXPECT_TRUE(group.done());
}

TEST(WaitUntil, DeadlineEndsTheWaitWhileTasksRun) {
  auto gate = std::make_shared<Gate>();
  TaskGroup group;
  group.spawn([gate] { gate->wait(); });
  auto start = Clock::now();
  waitUntil(group, std::chrono::system_clock::now() + 100ms);
  auto waited = Clock::now() - start;
  // The 10 ms of slack allows for the deadline and the measurement using different clocks.
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(group.done());
  // Opens the gate so the blocked task can end; the same group can then be waited on again.
  gate->release();
  waitUntil(group, std::chrono::system_clock::now() + 10s);
  EXPECT_TRUE(group.done());
}

TEST(WaitUntil, EmptyGroupIsDone) {
  TaskGroup group;
  EXPECT_TRUE(group.done());
  auto start = Clock::now();
  waitUntil(group, std::chrono::system_clock::now() + 60s);
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace quorrel
