// The real agent tells the user through the desktop's notification service
// on the session bus its environment names: started signed in with a plan
// near its end, it says so once, within moments of its start. Serial: the
// agent claims the control port, and the replica is stopped so that no
// account refresh changes the sign-in meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "core/json.h"
#include "support/agent_process.h"
#include "support/notification_bus.h"
#include "support/replica_client.h"
#include "support/seamed_agent.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

TEST(AgentNotifications, APlanNearItsEndIsToldOnTheSessionBus) {
  ASSERT_TRUE(test::stopReplica());
  test::NotificationBus bus;
  ASSERT_TRUE(bus.ready());
  test::TempDir home, tools;
  const std::string data = dataDirFor(home.path());
  std::filesystem::create_directories(data);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const json account = {{"token", "T"},
                        {"config", nullptr},
                        {"account",
                         {{"username", "Alice"},
                          {"expires", now + 2 * 86400 - 3600},
                          {"quota_bytes", 100},
                          {"used_bytes", 95}}}};
  ASSERT_TRUE(test::writeTextFile(data + "/account.json", account.dump(), 0600));
  ASSERT_TRUE(test::writeToolFiles(tools.path()));
  ASSERT_TRUE(test::waitForFreeControlPort());
  test::AgentProcess agent(test::testAgentPath(), test::seamedEnvironment(home.path(), tools.path()));
  ASSERT_TRUE(test::servingAsOurs(agent, tools.path()));

  ASSERT_TRUE(test::eventually([&] { return !bus.shown().empty(); }, 10s));
  const json shown = bus.shown()[0];
  EXPECT_EQ(shown["app"], "Quorrel");
  EXPECT_EQ(shown["title"], "Your plan ends soon");
  EXPECT_EQ(shown["body"], "Your Quorrel plan ends in 2 days. You have used 95 % of your plan's data.");

  // The page's switch turns them off, stored and shown as such.
  EXPECT_EQ(test::controlAction("/v2/setting", {{"k", "notifications"}, {"v", false}}), json::object());
  EXPECT_EQ(test::controlDocument("/v2/state")["settings"]["notifications"], false);
  EXPECT_EQ(bus.shown().size(), 1u);
}

}  // namespace
}  // namespace quorrel
