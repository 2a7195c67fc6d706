// The older interface through the running agent: the state document over
// HTTP, and "/quit" ending the process with status 0 about 300 ms later,
// idle and with a live connection through the local service replica (proxy
// switched off, no proxy core left). Serial: the control port and the
// replica's addresses are fixed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "connection/system_proxy.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/process.h"
#include "support/agent_process.h"
#include "support/replica_client.h"
#include "support/replica_test.h"
#include "support/seamed_agent.h"
#include "support/temp_dir.h"
#include "support/tool_record.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;

json action(const std::string& path, const json& body = json::object()) {
  return test::controlAction(path, body);
}

json waitForState(const std::function<bool(const json&)>& accept,
                  std::chrono::seconds timeout = 120s) {
  return test::waitForDocument("/state", accept, timeout);
}

// The network settings tool's calls that change a setting, in order.
std::vector<ToolCommand> proxyChanges(const std::string& record) {
  std::vector<ToolCommand> out;
  for (auto& args : test::recordedArgs(record))
    if (!args.empty() && args[0] != "-listallnetworkservices") out.push_back(std::move(args));
  return out;
}

// The agent with test seams, copied into its own folder with the proxy-core
// stand-in beside it, its proxy tool and opener recording into `tools`.
class SeamedAgent {
 public:
  SeamedAgent() {
    const std::string agentCopy = test::placeSeamedAgent(bin.path());
    test::writeToolFiles(tools.path());
    agent = std::make_unique<AgentProcess>(agentCopy, test::seamedEnvironment(home.path(), tools.path()));
  }
  std::string dataDir() const { return home / "Library/Application Support/Quorrel"; }
  std::vector<ToolCommand> proxyCalls() const { return proxyChanges(tools / "calls"); }

  TempDir home, bin, tools;
  std::unique_ptr<AgentProcess> agent;
};

// Posts "/quit" and returns how long the agent took to end (or a minute).
std::chrono::milliseconds quitAndTime(AgentProcess& agent) {
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(action("/quit"), json::object());
  agent.process().waitFor(10s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               asked);
}

TEST(LegacyAgent, IdleAgentAnswersTheStateAndQuitsWithStatusZero) {
  SeamedAgent seamed;
  AgentProcess& agent = *seamed.agent;
  ASSERT_TRUE(agent.waitUntilServing());

  json doc = waitForState([](const json& d) { return d["log"].is_array(); }, 5s);
  EXPECT_EQ(doc["state"], "idle");
  EXPECT_EQ(doc["loggedIn"], false);
  EXPECT_EQ(doc["log"][0].get<std::string>().substr(10), "Quorrel for Mac ready.");
  EXPECT_TRUE(doc["routes"].is_null());
  EXPECT_FALSE(doc.contains("user"));

  auto took = quitAndTime(agent);
  ASSERT_TRUE(agent.process().ended()) << "still running after " << took.count() << " ms";
  EXPECT_EQ(agent.process().exitStatus(), 0);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
}

class LegacyAgentWithReplica : public test::ReplicaTest {};

TEST_F(LegacyAgentWithReplica, SignInConnectPickAndQuitWhileConnected) {
  SeamedAgent seamed;
  AgentProcess& agent = *seamed.agent;
  ASSERT_TRUE(agent.waitUntilServing());

  // Sign in (the username trimmed); the toggle's search and connect follow.
  ASSERT_EQ(action("/login", {{"Username", " demo "}, {"Password", ""}}), json::object());
  json doc = waitForState([](const json& d) {
    return d["state"] == "connected" && d.contains("active");
  });
  ASSERT_EQ(doc["state"], "connected") << writeCompact(doc);
  EXPECT_EQ(doc["user"], "demo");
  EXPECT_NE(doc["info"].get<std::string>().find(" used of "), std::string::npos);
  ASSERT_TRUE(doc["routes"].is_array());

  // Pick another confirmed route by its position.
  json picked;
  for (const json& route : doc["routes"]) {
    if (route["active"] == false && route["detail"].get<std::string>().find("latency") !=
                                        std::string::npos) {
      picked = route;
      break;
    }
  }
  ASSERT_TRUE(picked.is_object()) << writeCompact(doc);
  ASSERT_EQ(action("/use", {{"I", picked["i"]}}), json::object());
  doc = waitForState([&](const json& d) {
    return d["state"] == "connected" && d["active"] == picked["title"];
  }, 30s);
  ASSERT_EQ(doc["active"], picked["title"]) << writeCompact(doc);
  EXPECT_EQ(doc["routes"][picked["i"].get<size_t>()]["active"], true);
  EXPECT_GT(test::processesMentioning(seamed.dataDir()), 0) << "no proxy core runs";

  auto took = quitAndTime(agent);
  ASSERT_TRUE(agent.process().ended()) << "still running after " << took.count() << " ms";
  EXPECT_EQ(agent.process().exitStatus(), 0);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);

  bool noCore = false;
  for (int i = 0; i < 20 && !noCore; ++i) {
    noCore = test::processesMentioning(seamed.dataDir()) == 0;
    if (!noCore) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(noCore) << "a proxy core outlived the agent";
  // The last thing done to the system proxy was putting back what the
  // service had before (here: no proxy of its own).
  ServiceProxies none;
  none.name = "Wi-Fi";
  std::vector<ToolCommand> off = restoreCommands(none);
  std::vector<ToolCommand> calls = seamed.proxyCalls();
  ASSERT_GE(calls.size(), off.size());
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const ToolCommand& c) { return c[0] == "-setwebproxy"; }),
            calls.end())
      << "the connection never switched the proxy on";
  EXPECT_EQ(std::vector<ToolCommand>(calls.end() - static_cast<long>(off.size()), calls.end()), off);
}

}  // namespace
}  // namespace quorrel
