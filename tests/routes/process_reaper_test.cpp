// The process handle that the proxy core runs under: one reaper, any number
// of waiters, kill by its own pid, no zombie left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

// Several threads block on the end at once; each reports what it saw.
std::vector<int> waitFromThreads(const std::shared_ptr<Process>& proc, int count) {
  std::vector<int> seen(static_cast<size_t>(count), -2);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      if (i % 2 == 0) proc->wait();
      else if (!proc->waitFor(30s)) return;
      seen[static_cast<size_t>(i)] = proc->exitStatus();
    });
  for (auto& t : threads) t.join();
  return seen;
}

// True when the pid is no longer a child of ours: reaped, so no zombie. Looks
// without collecting anything, so it never takes the status from the reaper.
bool reaped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

TEST(ProcessReaper, WaitersAllSeeAProcessThatExitsByItself) {
  auto proc = spawnProcess({"/bin/sh", {"-c", "sleep 0.2; exit 7"}});
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->ended());
  EXPECT_EQ(proc->exitStatus(), -1);
  EXPECT_EQ(waitFromThreads(proc, 5), std::vector<int>(5, 7));
  EXPECT_TRUE(proc->ended());
  EXPECT_TRUE(reaped(proc->pid()));
  // Killing an ended process does nothing and changes nothing.
  proc->kill();
  EXPECT_EQ(proc->exitStatus(), 7);
}

TEST(ProcessReaper, WaitersAllSeeAKilledProcess) {
  auto proc = spawnProcess({"/bin/sleep", {"30"}});
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->waitFor(50ms));
  std::vector<int> seen;
  std::thread waiters([&] { seen = waitFromThreads(proc, 4); });
  proc->kill();
  waiters.join();
  EXPECT_EQ(seen, std::vector<int>(4, 128 + SIGKILL));
  EXPECT_TRUE(reaped(proc->pid()));
  proc->kill();
}

TEST(ProcessReaper, WaitingAfterTheEndReturnsAtOnce) {
  auto proc = spawnProcess({"/bin/sh", {"-c", "exit 0"}});
  ASSERT_TRUE(proc);
  proc->wait();
  EXPECT_TRUE(proc->waitFor(0ms));
  EXPECT_EQ(proc->exitStatus(), 0);
  EXPECT_TRUE(reaped(proc->pid()));
}

TEST(ProcessReaper, HandleDroppedBeforeTheEndStillLeavesNoZombie) {
  pid_t pid;
  {
    auto proc = spawnProcess({"/bin/sh", {"-c", "sleep 0.1"}});
    ASSERT_TRUE(proc);
    pid = proc->pid();
  }
  // The reaper keeps the handle alive on its own and collects the status.
  EXPECT_TRUE(test::eventually([&] { return reaped(pid); }, 10s));
}

}  // namespace
}  // namespace quorrel
