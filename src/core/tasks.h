#pragma once
// Background tasks: detached threads that run until they return by themselves.
#include <functional>
#include <mutex>

namespace quorrel {

// Starts `task` on a new detached thread. Never blocks; callable under `mu`.
// False when the system refused the thread (too many): the task does not
// run, and refusedTasks counts it. The agent never dies of it.
bool go(std::function<void()> task);
// Tasks the system refused to start so far.
int refusedTasks();

// Presses of one control, each a job for a task: at most `running` run at
// once; a press beyond that waits, and a newer press replaces the one
// waiting (the last press is what the user wants). A page that sends
// thousands of presses thus starts a few tasks, not thousands. Never
// blocks; callable under `mu`. Keep instances for the process's life.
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

// How many tasks started by `go` have not returned yet. Tests wait for none
// before they end: a process that exits under a running task pulls its
// globals away from under it.
int tasksRunning();

}  // namespace quorrel
