// The real agent started from where macOS puts an app it translocated (a
// random folder whose path holds "/AppTranslocation/"): its page and log say
// how to get updates again; started from an ordinary folder they say
// nothing of it. Serial: the agent claims the control port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "support/agent_process.h"
#include "support/seamed_agent.h"
#include "support/temp_dir.h"
#include "update/app_update.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

int linesSaying(const json& doc, const std::string& text) {
  int count = 0;
  for (const json& line : doc.value("log", json::array()))
    if (line.get<std::string>().substr(10) == text) ++count;
  return count;
}

TEST(Translocation, TheAgentsPageAndLogSayToMoveTheApp) {
  const struct {
    const char* name;
    const char* folder;
    bool blocked;
  } cases[] = {
      {"translocated", "AppTranslocation/6C2B1A3E-8D5F/d/Quorrel.app/Contents/MacOS", true},
      {"moved to Applications", "Applications/Quorrel.app/Contents/MacOS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home, tools, root;
    const std::string bin = root / c.folder;
    ASSERT_TRUE(std::filesystem::create_directories(bin));
    const std::string agentPath = test::placeSeamedAgent(bin);
    ASSERT_FALSE(agentPath.empty());
    ASSERT_TRUE(test::writeToolFiles(tools.path()));
    ASSERT_TRUE(test::waitForFreeControlPort());
    test::AgentProcess agent(agentPath, test::seamedEnvironment(home.path(), tools.path()));
    ASSERT_TRUE(test::servingAsOurs(agent, tools.path()));
    // The look is made before the agent says it is ready.
    const json doc = test::waitForDocument(
        "/v2/state", [](const json& d) { return linesSaying(d, "Quorrel for Mac ready.") == 1; }, 20s);
    ASSERT_EQ(linesSaying(doc, "Quorrel for Mac ready."), 1) << writeCompact(doc);
    EXPECT_EQ(doc.value("update", "?"), "");
    if (c.blocked) {
      EXPECT_EQ(doc.value("updateBlocked", ""), moveToApplications);
      EXPECT_EQ(linesSaying(doc, moveToApplications), 1) << writeCompact(doc["log"]);
    } else {
      EXPECT_FALSE(doc.contains("updateBlocked"));
      EXPECT_EQ(linesSaying(doc, moveToApplications), 0) << writeCompact(doc["log"]);
    }
  }
}

}  // namespace
}  // namespace quorrel
