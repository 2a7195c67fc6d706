#pragma once
// The refresher of start-up: every 10 minutes, while a connection is live,
// renews the account and the server list. Runs on its own task; does nothing
// while idle, searching or connecting and never catches up missed rounds.
#include <chrono>
#include <functional>

namespace quorrel {


struct RefresherSteps {
  std::function<bool(std::chrono::milliseconds)> sleep;  // false stops the loop (tests)
  std::function<void()> refreshAccount;
  std::function<void()> updateList;
};
void runRefresher(const RefresherSteps& steps);
// Whether a connection is up or coming up. Takes `mu`.
bool connectionLive();

// The refresher as the agent runs it: real sleeps, `refreshAccount`, `updateList`.
void runRefresher();

}  // namespace quorrel
