#pragma once
// The update timer of start-up: the first check 5 seconds after start, then
// one 6 hours after each check has returned. Runs on its own task.
#include <chrono>
#include <functional>

namespace quorrel {


// Sleeps with `sleep` and runs `check` for ever; returns only when `sleep`
// answers false (tests stop the loop so).
void runUpdateTimer(const std::function<bool(std::chrono::milliseconds)>& sleep,
                    const std::function<void()>& check);
// The timer as the agent runs it: real sleeps, `checkAppUpdate`.
void runUpdateTimer();

}  // namespace quorrel
