#pragma once
// Background tasks: detached threads that run until they return by themselves.
#include <functional>

namespace quorrel {

// Starts `task` on a new detached thread. Never blocks; callable under `mu`.
void go(std::function<void()> task);

// How many tasks started by `go` have not returned yet. Tests wait for none
// before they end: a process that exits under a running task pulls its
// globals away from under it.
int tasksRunning();

}  // namespace quorrel
