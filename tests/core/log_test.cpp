#include <gtest/gtest.h>

#include <regex>

#include "core/log.h"
#include "core/state.h"

namespace quorrel {
namespace {

TEST(ActivityLog, LineIsLocalTimeTwoSpacesAndMessage) {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(logLine(t, "Disconnected."), "09:05:07  Disconnected.");
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(logLine(t, ""), "23:59:59  ");
}

TEST(ActivityLog, FormatsArgumentsAndStampsTheTime) {
  resetSharedState();
  logf("Connected via %s on port %d (%.0f ms, %.1f%% loss).", "A → B", 10809, 41.6, 20.0);
  std::lock_guard lock(mu);
  ASSERT_EQ(logLines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(logLines.front(), m,
                               std::regex(R"((\d\d):(\d\d):(\d\d)  (.*))")));
  EXPECT_EQ(m[4].str(), "Connected via A → B on port 10809 (42 ms, 20.0% loss).");
}

TEST(ActivityLog, KeepsTheNewest200LinesNewestFirst) {
  resetSharedState();
  for (int i = 1; i <= 201; ++i) logf("line %d", i);
  std::lock_guard lock(mu);
  ASSERT_EQ(logLines.size(), 200u);
  EXPECT_TRUE(logLines.front().ends_with("  line 201"));
  EXPECT_TRUE(logLines.back().ends_with("  line 2"));
}

}  // namespace
}  // namespace quorrel
