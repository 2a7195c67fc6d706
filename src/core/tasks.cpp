#include "core/tasks.h"

#include <atomic>
#include <thread>

namespace quorrel {

namespace {
std::atomic<int> running{0};
}  // namespace

void go(std::function<void()> task) {
  ++running;
  std::thread([task = std::move(task)] {
    task();
    --running;
  }).detach();
}

int tasksRunning() { return running.load(); }

}  // namespace quorrel
