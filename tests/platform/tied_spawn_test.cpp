// A child started to end with the agent ends when the agent is killed, even
// when the task that started it ended long before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie has ended too.
  std::string exe = platform::processExecutable(pid);
  return !exe.empty();
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  return test::eventually(condition, limit);
}

TEST(TiedChild, EndsWhenTheAgentIsKilledNotWhenItsTaskEnds) {
  const std::string core = std::string(QUORREL_TEST_PROGRAM_DIR) + "/fake_xray_stays_up";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    // The stand-in agent: starts the core from a task that then ends, and
    // waits to be killed.
    ::close(pipeFds[0]);
    pid_t corePid = -1;
    std::thread([&] {
      SpawnOptions options{core, {"--outlive-parent"}};
      options.endsWithAgent = true;
      if (auto proc = spawnProcess(options)) corePid = proc->pid();
    }).join();
    (void)!::write(pipeFds[1], &corePid, sizeof corePid);
    for (;;) ::pause();
  }
  ::close(pipeFds[1]);
  pid_t corePid = -1;
  ASSERT_EQ(::read(pipeFds[0], &corePid, sizeof corePid), static_cast<ssize_t>(sizeof corePid));
  ::close(pipeFds[0]);
  ASSERT_GT(corePid, 0);

  // The starting task is gone; the core runs on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(running(corePid));

  ::kill(agent, SIGKILL);
  int status;
  ::waitpid(agent, &status, 0);
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return !running(corePid); }));
  ::kill(corePid, SIGKILL);  // only if the test failed
}

TEST(TiedChild, AProgramThatCannotRunIsAnError) {
  SpawnOptions options{"/nonexistent/xray", {}};
  options.endsWithAgent = true;
  errno = 0;
  EXPECT_EQ(spawnProcess(options), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace quorrel
