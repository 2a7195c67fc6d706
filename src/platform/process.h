#pragma once
// Child processes: start, observe the end, kill. Each process has exactly one
// reaper thread that collects its exit status; any number of threads may wait
// for the end. The pid is never signalled after it has been reaped.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorrel {

struct SpawnOptions {
  std::string path;               // executable to run
  std::vector<std::string> args;  // arguments after argv[0]
  std::string workDir;            // "" keeps the agent's working folder
  std::string stdoutFile;         // "" sends standard output to /dev/null
  // When set, standard output goes to this descriptor instead (the write end
  // of a pipe the caller reads); the caller keeps and closes its own copy.
  int stdoutDescriptor = -1;
  bool newSession = false;        // detach from the agent's session
  // The child must not outlive the agent, even one killed with SIGKILL: a
  // watcher process ends it when the agent is gone (see spawnProcess).
  bool endsWithAgent = false;
};

// The watcher that ends a child tied to the agent (its pid and the write end
// of its pipe; see spawnProcess); released by the child's reaper before the
// child is reaped. pid -1: the child is not tied.
struct ChildWatcher {
  pid_t pid = -1;
  int pipe = -1;
};

class Process {
 public:
  pid_t pid() const { return pid_; }
  // Sends SIGKILL unless the process has already ended; errors are ignored.
  void kill();
  // Blocks until the process has ended.
  void wait();
  // Waits at most `timeout`; true when the process has ended.
  bool waitFor(std::chrono::milliseconds timeout);
  bool ended();
  // Exit status (or 128 + signal number); -1 while running.
  int exitStatus();

  explicit Process(pid_t pid) : pid_(pid) {}
  void startReaper(std::shared_ptr<Process> self, ChildWatcher watcher = ChildWatcher());

 private:
  const pid_t pid_;
  std::mutex lock_;
  std::condition_variable endedCv_;
  bool ended_ = false;
  int status_ = -1;
};

// A pipe whose two ends are close-on-exec, for a child's output (see
// SpawnOptions::stdoutDescriptor). False with errno set when it can't be
// made. Never blocks.
bool closeOnExecPipe(int fds[2]);

// Starts a child with standard input and error on /dev/null and no descriptor
// of the agent other than those three. nullptr when it could not be started,
// with errno set to the reason. Returns once the child runs; never under `mu`.
//
// With `endsWithAgent`, a watcher process is started first: a fork of the
// agent that keeps nothing but the read end of a pipe whose only write end
// the agent holds, and kills the child (SIGKILL) once that end closes. The
// kernel closes it however the agent ends, so this holds on every system and
// whatever the child's program is (a parent-death signal, by contrast, is
// cleared when the program carries file capabilities). When the child ends
// first, its reaper closes the pipe and collects the watcher before the
// child, so the watcher's signal can only ever reach the unreaped child.
std::shared_ptr<Process> spawnProcess(const SpawnOptions& options);

struct CommandResult {
  int status = -1;  // exit status; -1 when the command could not be started
  std::string output;
};
// Runs a command to its end and collects its standard output. Blocks until
// the command ends, however long it takes; never under `mu`.
CommandResult runCommand(const std::string& path, const std::vector<std::string>& args);

}  // namespace quorrel
