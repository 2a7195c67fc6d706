/*
 * Runs runUpdateTimer with a recording sleep and check, so hours of pauses pass at once and their
 * order can be compared as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/update_timer.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

TEST(UpdateTimer, ChecksFiveSecondsAfterStartThenSixHoursAfterEachCheck) {
  std::vector<std::string> events;
  int sleeps = 0;
  runUpdateTimer(
      [&](std::chrono::milliseconds pause) {
        events.push_back("sleep " + std::to_string(pause.count()));
        // False on the fourth sleep ends the loop before a fourth check.
        return ++sleeps < 4;
      },
      [&] { events.push_back("check"); });
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 5000", "check", "sleep 21600000", "check",
                                              "sleep 21600000", "check", "sleep 21600000"}));
}

}  // namespace
}  // namespace quorrel
