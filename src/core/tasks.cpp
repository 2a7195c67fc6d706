#include "core/tasks.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace quorrel {

namespace {
std::atomic<int> running{0};
}  // namespace

std::atomic<int> refused{0};

bool go(std::function<void()> task) {
  ++running;
  try {
    std::thread([task = std::move(task)] {
      task();
      --running;
    }).detach();
  } catch (const std::system_error&) {
    --running;
    ++refused;
    return false;
  }
  return true;
}

int tasksRunning() { return running.load(); }

int refusedTasks() { return refused.load(); }

bool Presses::press(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    if (running_ >= limit_) {
      waiting_ = std::move(job);
      return true;
    }
    ++running_;
  }
  if (go([this, job = std::move(job)]() mutable { run(std::move(job)); })) return true;
  std::lock_guard guard(lock_);
  --running_;
  return false;
}

void Presses::run(std::function<void()> job) {
  for (;;) {
    job();
    std::lock_guard guard(lock_);
    if (!waiting_) {
      --running_;
      return;
    }
    job = std::move(waiting_);
    waiting_ = nullptr;
  }
}

}  // namespace quorrel
