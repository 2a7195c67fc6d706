/*
 * Drives runRefresher with three fake callbacks and no real waiting. The pause callback stores the
 * next scripted connection state, and the account and list callbacks log the round they ran in, so
 * one event list shows both the order and the condition of the renewals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/refresher.h"
#include "core/state.h"

namespace quorrel {
namespace {

TEST(Refresher, RenewsAccountThenListOnlyWhileConnected) {
  resetSharedState();
  {
    std::lock_guard lock(mu);
    accountDoc = json{{"token", "t"}};
  }
  // The state at each ten-minute round.
  const std::vector<std::string> rounds = {"idle", "searching", "connecting", "connected",
                                           "idle", "connected"};
  std::vector<std::string> events;
  size_t round = 0;
  runRefresher({[&](std::chrono::milliseconds pause) {
                  events.push_back("sleep " + std::to_string(pause.count()));
                  // The pause is logged before this stop, so the seventh sleep closes the expected
                  // list with no renewal after it.
                  if (round == rounds.size()) return false;
                  std::lock_guard lock(mu);
                  connState = rounds[round++];
                  return true;
                },
                [&] { events.push_back("account " + std::to_string(round)); },
                [&] { events.push_back("list " + std::to_string(round)); }});
  const std::string sleep = "sleep 600000";
  EXPECT_EQ(events, (std::vector<std::string>{sleep, sleep, sleep, sleep, "account 4", "list 4",
                                              sleep, sleep, "account 6", "list 6", sleep}));
  resetSharedState();
}

}  // namespace
}  // namespace quorrel
