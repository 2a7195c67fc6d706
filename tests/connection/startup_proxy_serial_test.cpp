// What a start does to the system proxy: nothing at all after a clean exit,
// and the user's own settings put back after a run that ended while
// connected (killed, crashed), as its journal shows. Serial: the agent
// claims the control port.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "connection/system_proxy.h"
#include "core/files.h"
#include "core/json.h"
#include "support/agent_process.h"
#include "support/replica_client.h"
#include "support/temp_dir.h"
#include "support/tool_record.h"
#include "update/update_fixtures.h"

namespace quorrel {
namespace {

class StartupProxy : public ::testing::Test {
 protected:
  test::TempDir dir;
  const std::string tool = std::string(QUORREL_TEST_PROGRAM_DIR) + "/recording_tool";

  void SetUp() override {
    // Nothing of the replica may reach the agent's start.
    ASSERT_TRUE(test::stopReplica());
    ASSERT_TRUE(test::writeTextFile(dir / "services", "heading\nWi-Fi\n*Disabled\nEthernet\n"));
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()},
            {"QUORREL_TEST_NETWORKSETUP", tool},
            {"QUORREL_TEST_OPEN", tool},
            {"QUORREL_TEST_RECORD", dir / "calls"},
            {"QUORREL_TEST_SERVICES", dir / "services"},
            {"QUORREL_TEST_PROXYSTATE", dir / "proxies"}};
  }
  // The proxy tool's calls (the page opener records in the same file).
  std::vector<ToolCommand> toolCalls() const {
    std::vector<ToolCommand> seen;
    for (auto& args : test::recordedArgs(dir / "calls"))
      if (args.size() != 1 || args[0].rfind("http", 0) != 0) seen.push_back(std::move(args));
    return seen;
  }
  json proxies() const {
    return parseObject(readFile(dir / "proxies").value_or("{}")).value_or(json::object());
  }
};

TEST_F(StartupProxy, WithoutAJournalAStartTouchesNothing) {
  test::AgentProcess agent(test::testAgentPath(), env());
  ASSERT_TRUE(agent.waitUntilServing());
  // The page opener runs after the proxy step; once it has, the proxy step
  // is over.
  ASSERT_TRUE(test::eventually([&] { return readFile(dir / "calls").has_value(); }));
  EXPECT_EQ(toolCalls(), std::vector<ToolCommand>{});
  EXPECT_FALSE(agent.process().ended());
}

// What a run killed while connected leaves behind: its journal, and the
// system proxy pointing at its dead listeners.
TEST_F(StartupProxy, AJournalLeftByARunThatDiedIsRestoredAndRemoved) {
  const std::string data = dataDirFor(dir.path());
  ASSERT_EQ(std::system(("mkdir -p '" + data + "'").c_str()), 0);
  const json journal = {
      {"services",
       {{{"name", "Wi-Fi"},
         {"web", {{"on", true}, {"server", "proxy.corp.example"}, {"port", 3128}}},
         {"secure_web", {{"on", false}, {"server", ""}, {"port", 0}}},
         {"socks", {{"on", false}, {"server", ""}, {"port", 0}}},
         {"bypass", {"*.corp.example"}}}}}};
  ASSERT_TRUE(test::writeTextFile(data + "/proxy-journal.json", journal.dump(), 0600));
  const json ours = {{"on", true}, {"server", "127.0.0.1"}, {"port", 10809}};
  ASSERT_TRUE(test::writeTextFile(
      dir / "proxies",
      json{{"Wi-Fi", {{"web", ours}, {"secure_web", ours}, {"socks", ours}, {"bypass", json::array()}}},
           {"Ethernet", {{"web", ours}, {"secure_web", ours}, {"socks", ours}, {"bypass", json::array()}}}}
          .dump()));

  test::AgentProcess agent(test::testAgentPath(), env());
  ASSERT_TRUE(agent.waitUntilServing());
  ASSERT_TRUE(test::eventually([&] { return !readFile(data + "/proxy-journal.json"); }));
  json after = proxies();
  EXPECT_EQ(after["Wi-Fi"]["web"]["server"], "proxy.corp.example");
  EXPECT_EQ(after["Wi-Fi"]["web"]["port"], 3128);
  EXPECT_EQ(after["Wi-Fi"]["web"]["on"], true);
  EXPECT_EQ(after["Wi-Fi"]["secure_web"]["on"], false);
  EXPECT_EQ(after["Wi-Fi"]["socks"]["on"], false);
  EXPECT_EQ(after["Wi-Fi"]["bypass"], json({"*.corp.example"}));
  // A service the journal doesn't know gets the plain switch-off.
  for (const char* kind : {"web", "secure_web", "socks"}) EXPECT_EQ(after["Ethernet"][kind]["on"], false);
}

}  // namespace
}  // namespace quorrel
