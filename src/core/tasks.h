#pragma once
// Background tasks: detached threads that run until they return by themselves.
#include <functional>

namespace quorrel {

// Starts `task` on a new detached thread.
void go(std::function<void()> task);

}  // namespace quorrel
