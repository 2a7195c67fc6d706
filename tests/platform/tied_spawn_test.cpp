// A child started to end with the agent ends when the agent is killed, even
// when the task that started it ended long before, and even when the child's
// program carries file capabilities (which clear a parent-death signal when
// an ordinary user runs it, as Debian's v2ray does).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "support/proc_scan.h"
#include "support/temp_dir.h"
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

// The core as a user's agent runs it: a copy in a folder anyone may read.
std::string copyOfCore(const test::TempDir& dir) {
  const std::string core = dir / "xray-core";
  std::filesystem::copy_file(std::string(QUORREL_TEST_PROGRAM_DIR) + "/fake_xray_stays_up", core);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(core.c_str(), 0755);
  return core;
}

// Starts a stand-in agent that starts the core from a task that then ends
// and waits to be killed; when the test runs as root, the stand-in drops to
// "nobody" first, as the agent runs as an ordinary user. Returns the agent's
// and the core's pids.
std::pair<pid_t, pid_t> startAgentWithCore(const std::string& core) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {-1, -1};
  pid_t agent = ::fork();
  if (agent < 0) return {-1, -1};
  if (agent == 0) {
    ::close(pipeFds[0]);
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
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
  if (::read(pipeFds[0], &corePid, sizeof corePid) != static_cast<ssize_t>(sizeof corePid))
    corePid = -1;
  ::close(pipeFds[0]);
  return {agent, corePid};
}

// SIGKILL for the stand-in agent: nothing of it runs on, so only its
// watcher can end the core.
void killAgentAndExpectTheCoreToEnd(pid_t agent, pid_t corePid) {
  ::kill(agent, SIGKILL);
  int status;
  ::waitpid(agent, &status, 0);
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return !running(corePid); }));
  ::kill(corePid, SIGKILL);  // only if the test failed
}

struct CoreKind {
  const char* name;
  bool capability;
};

class TiedChild : public ::testing::TestWithParam<CoreKind> {};

TEST_P(TiedChild, EndsWhenTheAgentIsKilledNotWhenItsTaskEnds) {
  test::TempDir dir;
  const std::string core = copyOfCore(dir);
  if (GetParam().capability) {
    if (::getuid() != 0) GTEST_SKIP() << "giving a program file capabilities needs root";
    const int status = std::system(("setcap cap_net_bind_service+ep '" + core + "'").c_str());
    ASSERT_EQ(status, 0) << "setcap (libcap2-bin) could not mark the core";
  }
  auto [agent, corePid] = startAgentWithCore(core);
  ASSERT_GT(agent, 0);
  ASSERT_GT(corePid, 0);

  // The starting task is gone; the core runs on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(running(corePid));

  killAgentAndExpectTheCoreToEnd(agent, corePid);
}

INSTANTIATE_TEST_SUITE_P(Cores, TiedChild,
                         ::testing::Values(CoreKind{"plain", false}, CoreKind{"withFileCapability", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The watcher is one process among the user's, and can be killed alone; the
// core must not be left unwatched (and the watcher not left a zombie).
TEST(TiedChildWatcher, AWatcherKilledAloneIsReplacedAtOnce) {
  test::TempDir dir;
  auto [agent, corePid] = startAgentWithCore(copyOfCore(dir));
  ASSERT_GT(agent, 0);
  ASSERT_GT(corePid, 0);
  auto watcherOf = [&, core = corePid](pid_t except) {
    for (pid_t pid : test::childProcesses(agent))
      if (pid != core && pid != except && running(pid)) return pid;
    return pid_t{-1};
  };
  pid_t first = -1;
  ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return (first = watcherOf(-1)) > 0; }));

  ::kill(first, SIGKILL);
  pid_t second = -1;
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return (second = watcherOf(first)) > 0; }))
      << "nobody watches the core any more";
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return ::kill(first, 0) != 0; }))
      << "the killed watcher was never collected";
  EXPECT_TRUE(running(corePid));

  killAgentAndExpectTheCoreToEnd(agent, corePid);
}

// A stopped child has not ended: its reaper waits on (tied or not), and
// collects it once it really ends.
TEST(ChildReaper, WaitsThroughAStopForTheRealEnd) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied to the agent" : "untied");
    auto proc = spawnProcess({"/bin/sleep", {"30"}, "", "", false, tied});
    ASSERT_NE(proc, nullptr);
    for (int sig : {SIGSTOP, SIGCONT, SIGSTOP}) {
      ::kill(proc->pid(), sig);
      EXPECT_FALSE(proc->waitFor(std::chrono::milliseconds(300))) << "taken for ended after signal " << sig;
    }
    proc->kill();
    ASSERT_TRUE(proc->waitFor(std::chrono::seconds(5)));
    EXPECT_EQ(proc->exitStatus(), 128 + SIGKILL);
  }
}

TEST(TiedChildStart, AProgramThatCannotRunIsAnErrorAndLeavesNoWatcher) {
  SpawnOptions options{"/nonexistent/xray", {}};
  options.endsWithAgent = true;
  errno = 0;
  EXPECT_EQ(spawnProcess(options), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The watcher started for it has been collected: no child of ours is left.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(TiedChildStart, ACoreThatEndsByItselfTakesItsWatcherWithIt) {
  auto proc = spawnProcess({"/bin/sh", {"-c", "exit 3"}, "", "", false, true});
  ASSERT_NE(proc, nullptr);
  ASSERT_TRUE(proc->waitFor(std::chrono::seconds(5)));
  EXPECT_EQ(proc->exitStatus(), 3);
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quorrel
