#include <gtest/gtest.h>

#include <regex>

#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "support/temp_dir.h"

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

// Once named, the file gets every line as well; one it cannot write is said
// once (in memory), and lines reach it again as soon as it can be written.
TEST(ActivityLog, LinesAlsoGoToTheLogFileAndItsFailureIsSaidOnce) {
  resetSharedState();
  test::TempDir dir;
  const std::string path = dir / "logs/quorrel.log";
  keepLogIn(path);
  logf("Connected: %s", "direct → Zurich");
  EXPECT_NE(readFile(path).value_or("").find("  Connected: direct → Zurich\n"), std::string::npos);

  // A folder where the file should be: it cannot be written.
  keepLogIn(dir / "logs");
  logf("one");
  logf("two");
  keepLogIn(path);
  logf("three");
  keepLogIn("");
  logf("memory only");

  const std::string text = readFile(path).value_or("");
  EXPECT_NE(text.find("  three\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("memory only"), std::string::npos) << text;
  std::lock_guard lock(mu);
  int said = 0;
  for (const std::string& line : logLines) said += line.find("Could not write the log file") != std::string::npos;
  EXPECT_EQ(said, 1);
  EXPECT_EQ(logLines.size(), 6u);
}

}  // namespace
}  // namespace quorrel
