// Presses of one control: a flood of them starts a few tasks, and the last
// press is the one that runs after those. And when the system allows no
// more threads, every starter says so instead of ending the agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks.h"
#include "platform/process.h"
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

// A program run with no thread left to it (see thread_refusal.cpp) reports
// what each starter did.
TEST(RefusedThreads, EveryStarterCarriesOnAndSaysSoOnce) {
  CommandResult run = runCommand(QUORREL_TEST_PROGRAM_DIR "/thread_refusal", {});
  ASSERT_EQ(run.status, 0) << run.output;
  std::map<std::string, long> facts;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
  }
  EXPECT_EQ(facts["go_started"], 0) << run.output;
  EXPECT_EQ(facts["refused"], 3);
  EXPECT_EQ(facts["refusal_lines"], 1) << "a run of refusals is logged once";
  EXPECT_EQ(facts["group_spawned"], 0);
  EXPECT_LT(facts["group_wait_ms"], 10000) << "a wait must not count a task that never started";
  EXPECT_EQ(facts["pressed"], 0);
  EXPECT_EQ(facts["ran_elsewhere"], 0) << "a refused task must not run later by surprise";
  EXPECT_EQ(facts["together"], 4) << "jobs run together run on the caller's thread instead";
  EXPECT_EQ(facts["child_ended"], 1) << "a child no reaper could watch is ended at once";
  EXPECT_EQ(facts["child_status"], 128 + 9);
}

}  // namespace
}  // namespace quorrel
