// Runs the agent's task starters in a process the system allows no further
// thread, and prints what each did, one "name=value" line per fact, for
// tests/core/tasks_test.cpp to judge. Root is exempt from the thread limit,
// so a run as root first becomes "nobody".
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/state.h"
#include "core/task_group.h"
#include "core/tasks.h"
#include "platform/process.h"

using namespace quorrel;

namespace {

int logLinesHolding(const std::string& text) {
  std::lock_guard lock(mu);
  int n = 0;
  for (const std::string& line : logLines) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace

int main() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
  // A child to watch, started while processes may still be made.
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    for (;;) ::pause();
  }
  const rlimit none{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
    ::kill(child, SIGKILL);
    return 4;
  }

  std::atomic<int> ran{0};
  int started = 0;
  for (int n = 0; n < 3; ++n) started += go([&] { ++ran; });
  std::printf("go_started=%d\n", started);
  std::printf("refused=%d\n", refusedTasks());
  std::printf("refusal_lines=%d\n", logLinesHolding("Could not start background work"));

  TaskGroup group;
  std::printf("group_spawned=%d\n", group.spawn([&] { ++ran; }) ? 1 : 0);
  const auto before = std::chrono::system_clock::now();
  waitUntil(group, before + std::chrono::seconds(20));
  std::printf("group_wait_ms=%lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now() - before)
                                         .count()));

  Presses presses(2);
  std::printf("pressed=%d\n", presses.press([&] { ++ran; }) ? 1 : 0);
  std::printf("ran_elsewhere=%d\n", ran.load());

  std::atomic<int> together{0};
  std::vector<std::function<void()>> jobs(4, [&] { ++together; });
  runTogether(std::move(jobs));
  std::printf("together=%d\n", together.load());

  // A process whose reaper cannot start is ended at once and seen ended.
  auto process = std::make_shared<Process>(child);
  process->startReaper(process);
  std::printf("child_ended=%d\n", process->waitFor(std::chrono::seconds(5)) ? 1 : 0);
  std::printf("child_status=%d\n", process->exitStatus());
  // Without threads the leak check at exit cannot run either.
  std::fflush(stdout);
  ::_exit(0);
}
