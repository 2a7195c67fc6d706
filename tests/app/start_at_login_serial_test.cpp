// The real agent started at login and by the user: only the user's start
// opens the page, and a start at login that finds the agent running leaves
// it be; the "Open at login" setting names the bundle's launcher, and is
// refused while the app runs translocated. Serial: the agent claims the
// control port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "platform/login_item.h"
#include "support/agent_process.h"
#include "support/seamed_agent.h"
#include "support/temp_dir.h"
#include "v2/open_at_login.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

bool saysReady(const json& doc) {
  for (const json& line : doc.value("log", json::array()))
    if (line.get<std::string>().find("Quorrel for Mac ready.") != std::string::npos) return true;
  return false;
}

// Whether the opener was asked for the page within `limit`: a start by the
// user asks at once after it says it is ready, well inside the limit.
bool pageOpenedWithin(const std::string& tools, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (readFile(tools + "/opened.txt")) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(StartAtLogin, OnlyAStartByTheUserOpensThePage) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool opens;
  } cases[] = {
      {"by the user", {}, true},
      {"at login", {"--at-login"}, false},
      // The one option is read as a whole word; anything else is a start
      // by the user, as before.
      {"another argument", {"--at-login=1", "-psn_0_12345"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home, tools, bin;
    const std::string agentPath = test::placeSeamedAgent(bin.path());
    ASSERT_FALSE(agentPath.empty());
    ASSERT_TRUE(test::writeToolFiles(tools.path()));
    ASSERT_TRUE(test::waitForFreeControlPort());
    const auto env = test::seamedEnvironment(home.path(), tools.path());
    test::AgentProcess agent(agentPath, env, c.args);
    ASSERT_TRUE(agent.waitUntilServing(15s));
    const json doc = test::waitForDocument("/v2/state", saysReady, 20s);
    ASSERT_TRUE(saysReady(doc)) << writeCompact(doc);
    EXPECT_EQ(pageOpenedWithin(tools.path(), 3s), c.opens);
    ASSERT_FALSE(agent.process().ended());
    if (c.opens) continue;

    // Opening Quorrel while the copy started at login runs: the new copy
    // hands over, and the page opens then. Another start at login only
    // finds the copy running and opens nothing.
    {
      test::AgentProcess again(agentPath, env, {"--at-login"});
      ASSERT_TRUE(again.started());
      ASSERT_TRUE(again.process().waitFor(30s));
      EXPECT_EQ(again.process().exitStatus(), 0);
      EXPECT_FALSE(readFile(tools / "opened.txt"));
    }
    {
      test::AgentProcess byUser(agentPath, env);
      ASSERT_TRUE(byUser.started());
      ASSERT_TRUE(byUser.process().waitFor(30s));
      EXPECT_EQ(byUser.process().exitStatus(), 0);
      EXPECT_EQ(readFile(tools / "opened.txt"), "http://127.0.0.1:47321/\n");
    }
    EXPECT_FALSE(agent.process().ended());
  }
}

TEST(StartAtLogin, TheSettingNamesTheLauncherAndIsRefusedWhileTranslocated) {
  const struct {
    const char* name;
    const char* folder;
    bool refused;
  } cases[] = {
      {"moved to Applications", "Applications/Quorrel.app/Contents/MacOS", false},
      {"translocated", "AppTranslocation/6C2B1A3E-8D5F/d/Quorrel.app/Contents/MacOS", true},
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

    const json answer = test::controlAction("/v2/setting", json{{"k", "openAtLogin"}, {"v", true}});
    const std::string entry = home / ".config/autostart/app.quorrel.mac.login.desktop";
    const json settings = test::controlDocument("/v2/state").value("settings", json::object());
    EXPECT_EQ(settings.value("openAtLoginOffered", false), true) << settings;
    if (c.refused) {
      EXPECT_EQ(answer, (json{{"error", moveBeforeOpenAtLogin}}));
      EXPECT_FALSE(std::filesystem::exists(entry));
      EXPECT_EQ(settings.value("openAtLogin", true), false) << settings;
      continue;
    }
    EXPECT_EQ(answer, json::object());
    // The bundle's launcher, which picks the agent for the processor.
    const std::string launcher = root / "Applications/Quorrel.app/Contents/MacOS/Quorrel";
    const std::optional<std::string> text = readFile(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nExec=\"" + launcher + "\" --at-login\n"), std::string::npos) << *text;
    EXPECT_EQ(settings.value("openAtLogin", false), true) << settings;

    EXPECT_EQ(test::controlAction("/v2/setting", json{{"k", "openAtLogin"}, {"v", false}}),
              json::object());
    EXPECT_FALSE(std::filesystem::exists(entry));
  }
}

}  // namespace
}  // namespace quorrel
