// The built agent restores the sign-in of "account.json" at start.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "support/agent_process.h"
#include "support/replica_client.h"
#include "support/temp_dir.h"

namespace quorrel::test {
namespace {

// The state document once the agent has logged that it is ready, which it
// does right after loading the stored sign-in.
std::optional<json> stateWhenReady() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = controlClient();
    if (auto res = client.Get("/v2/state"); res && res->status == 200) {
      auto doc = parseObject(res->body);
      if (doc && (*doc)["log"].dump().find("Quorrel for Mac ready.") != std::string::npos)
        return doc;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Another agent on the control port would answer in place of ours.
bool controlPortFree() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = controlClient();
    client.set_connection_timeout(std::chrono::milliseconds(200));
    if (!client.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST(AgentStart, SignedInExactlyWhenTheStoredAccountIsAnObject) {
  // The replica's account API would refuse these made-up sign-ins.
  ASSERT_TRUE(stopReplica());
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool signedIn;
  };
  const Case cases[] = {
      {"empty home", std::nullopt, false},
      {"truncated account.json", R"({"token":"T")", false},
      {"valid account.json", R"({"account":{"username":"Alice"},"config":null,"token":"T"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, tools;
    if (c.file) {
      std::string dir = home.path() + "/Library/Application Support/Quorrel";
      ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
      ASSERT_TRUE(writeTextFile(dir + "/account.json", *c.file, 0600));
    }
    for (const char* tool : {"open", "networksetup", "osascript"})
      ASSERT_TRUE(writeRecordingScript(tools / tool, tools / "record.txt"));
    ASSERT_TRUE(controlPortFree());
    AgentProcess agent(testAgentPath(), {{"HOME", home.path()},
                                         {"QUORREL_TEST_OPEN", tools / "open"},
                                         {"QUORREL_TEST_NETWORKSETUP", tools / "networksetup"},
                                         {"QUORREL_TEST_OSASCRIPT", tools / "osascript"}});
    ASSERT_TRUE(agent.waitUntilServing());
    auto state = stateWhenReady();
    ASSERT_TRUE(state.has_value());
    ASSERT_FALSE(agent.process().ended()) << "another agent answered";
    EXPECT_EQ((*state)["loggedIn"], c.signedIn);
    if (c.signedIn) {
      EXPECT_EQ((*state)["user"], "Alice");
    }
  }
}

}  // namespace
}  // namespace quorrel::test
