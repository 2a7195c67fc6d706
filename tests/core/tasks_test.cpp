// Presses of one control: a flood of them starts a few tasks, and the last
// press is the one that runs after those.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/tasks.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

TEST(Presses, AFloodRunsAFewJobsAndTheLastPress) {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int running = 0, most = 0;
  std::vector<int> ran;
  static Presses& presses = *new Presses(2);
  for (int n = 0; n < 500; ++n) {
    ASSERT_TRUE(presses.press([&, n] {
      std::unique_lock guard(lock);
      most = std::max(most, ++running);
      changed.wait(guard, [&] { return open; });
      ran.push_back(n);
      --running;
    }));
  }
  // The first two presses run (and wait for the gate); the rest replaced
  // one another while waiting.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard guard(lock);
    return running == 2;
  }));
  {
    std::lock_guard guard(lock);
    open = true;
  }
  changed.notify_all();
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard guard(lock);
    return ran.size() == 3 && running == 0;
  }));
  EXPECT_TRUE(test::eventually([] { return tasksRunning() == 0; }));
  std::lock_guard guard(lock);
  EXPECT_EQ(most, 2);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 499}));
}

}  // namespace
}  // namespace quorrel
