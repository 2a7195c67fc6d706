#include "core/tasks.h"

#include <thread>

namespace quorrel {

void go(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace quorrel
