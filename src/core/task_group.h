#pragma once
// A counter of running tasks that can be waited on with a deadline. Tasks
// that outlive a wait keep running and keep the group's counter alive; they
// must store their results under a lock of their own, which the waiter takes
// to read them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quorrel {

class TaskGroup {
 public:
  // Starts `task` on its own detached thread as a member of the group.
  // False when the system refused the thread (see go): the task does not
  // run and nothing waits for it. Not under `mu`.
  bool spawn(std::function<void()> task);
  // True when every spawned task has finished.
  bool done();

 private:
  friend void waitUntil(TaskGroup& group, std::chrono::system_clock::time_point deadline);
  struct Shared {
    std::mutex lock;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Returns when all tasks of the group have finished or the deadline has
// passed, whichever comes first (a past deadline returns at once). Late tasks
// are not stopped.
void waitUntil(TaskGroup& group, std::chrono::system_clock::time_point deadline);

}  // namespace quorrel
