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
  bool newSession = false;        // detach from the agent's session
  // The child must not outlive the agent, even one killed with SIGKILL
  // (where the system offers a way; standard streams then on /dev/null).
  bool endsWithAgent = false;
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
  void startReaper(std::shared_ptr<Process> self);

 private:
  const pid_t pid_;
  std::mutex lock_;
  std::condition_variable endedCv_;
  bool ended_ = false;
  int status_ = -1;
};

// Starts a child with standard input and error on /dev/null and no descriptor
// of the agent other than those three. nullptr when it could not be started,
// with errno set to the reason. Returns once the child runs; never under `mu`.
std::shared_ptr<Process> spawnProcess(const SpawnOptions& options);

struct CommandResult {
  int status = -1;  // exit status; -1 when the command could not be started
  std::string output;
};
// Runs a command to its end and collects its standard output. Blocks until
// the command ends, however long it takes; never under `mu`.
CommandResult runCommand(const std::string& path, const std::vector<std::string>& args);

}  // namespace quorrel
