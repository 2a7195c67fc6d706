#include "core/task_group.h"

#include "core/tasks.h"

namespace quorrel {

bool TaskGroup::spawn(std::function<void()> task) {
  {
    std::lock_guard guard(shared_->lock);
    ++shared_->running;
  }
  // The task holds the counter, not the group: a group that goes out of
  // scope after a timed-out wait must not pull it from under a late task.
  const bool started = go([shared = shared_, task = std::move(task)] {
    task();
    {
      std::lock_guard guard(shared->lock);
      --shared->running;
    }
    shared->cv.notify_all();
  });
  if (started) return true;
  // A refused task never ends by itself: a waiter must not wait for it.
  {
    std::lock_guard guard(shared_->lock);
    --shared_->running;
  }
  shared_->cv.notify_all();
  return false;
}

bool TaskGroup::done() {
  std::lock_guard guard(shared_->lock);
  return shared_->running == 0;
}

void waitUntil(TaskGroup& group, std::chrono::system_clock::time_point deadline) {
  auto shared = group.shared_;
  std::unique_lock guard(shared->lock);
  shared->cv.wait_until(guard, deadline, [&] { return shared->running == 0; });
}

}  // namespace quorrel
