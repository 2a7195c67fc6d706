#pragma once
// Background tasks: detached threads that run until they return by themselves.
#include <functional>
#include <mutex>
#include <vector>

namespace quorrel {

// Starts `task` on a new detached thread. Never blocks; not under `mu` (a
// refusal is logged). False when the system refused the thread (too many):
// the task does not run, refusedTasks counts it, and the first refusal of a
// run of them is logged. The agent never dies of it.
bool go(std::function<void()> task);
// Tasks the system refused to start so far.
int refusedTasks();

// Presses of one control, each a job for a task: at most `running` run at
// once; a press beyond that waits, and a newer press replaces the one
// waiting (the last press is what the user wants). A page that sends
// thousands of presses thus starts a few tasks, not thousands. Never
// blocks; not under `mu`. Keep instances for the process's life.
class Presses {
 public:
  explicit Presses(int running) : limit_(running) {}
  // False when the job could neither run nor wait (a refused task).
  bool press(std::function<void()> job);

 private:
  void run(std::function<void()> job);
  std::mutex lock_;
  int limit_;
  int running_ = 0;
  std::function<void()> waiting_;
};

// Runs every job at once, each on a thread of its own, and returns when all
// have ended. A job whose thread the system refuses runs on the caller's
// thread after the others started: slower, never lost. Blocks as long as
// the slowest job; not under `mu`.
void runTogether(std::vector<std::function<void()>> jobs);

// How many tasks started by `go` have not returned yet. Tests wait for none
// before they end: a process that exits under a running task pulls its
// globals away from under it.
int tasksRunning();

}  // namespace quorrel
