// The agent driven end to end over its current control interface, against the
// local service replica: sign in, auto-connect, traffic through the active
// route's exit, failover after that exit goes down, disconnect, sign out.
// The agent and the replica bind fixed ports, hence a serial test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "core/json.h"
#include "platform/process.h"
#include "support/agent_process.h"
#include "support/replica_client.h"
#include "support/replica_test.h"
#include "support/temp_dir.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;

json state() { return test::controlDocument("/v2/state"); }

json action(const std::string& path, const json& body = json::object()) {
  return test::controlAction(path, body);
}

json waitForState(const std::function<bool(const json&)>& accept,
                  std::chrono::seconds timeout = 120s) {
  return test::waitForDocument("/v2/state", accept, timeout);
}

// Waits for a search that is not a connect to end: its last log line stays
// (a "refreshing" flag seen in a poll may come and go between two polls).
// No poll on the way may show a connect.
json waitForBackgroundSearch() {
  bool connectSeen = false;
  json doc = waitForState([&](const json& d) {
    if (d.value("conn", "") != "off") connectSeen = true;
    bool finished = false;
    for (const json& line : d.value("log", json::array()))
      if (line.is_string() && line.get<std::string>().find("Route search finished") != std::string::npos)
        finished = true;
    return finished && d["refreshing"] == false;
  });
  EXPECT_FALSE(connectSeen) << "a poll showed a connect";
  EXPECT_EQ(doc["refreshing"], false) << writeCompact(doc);
  EXPECT_EQ(doc["conn"], "off");
  return doc;
}

using test::exitOf;

using test::pageThroughAgent;
using test::proxyPort;

using test::exitIndex;

class EndToEnd : public test::ReplicaTest {};

TEST_F(EndToEnd, SignInConnectFailOverDisconnectSignOut) {

  TempDir home, bin;
  ASSERT_TRUE(test::writeRecordingScript(bin / "xdg-open", bin / "opened.txt"));
  const std::string data = home / "Library/Application Support/Quorrel";
  {
    AgentProcess agent(test::shippedAgentPath(),
                       {{"HOME", home.path()}, {"PATH", bin.path() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(agent.waitUntilServing());
    EXPECT_EQ(state()["loggedIn"], false);

    // Sign in; auto-connect is on by default, so a connect follows.
    ASSERT_EQ(action("/v2/login", {{"u", " demo "}, {"p", ""}}), json::object());
    json doc = waitForState([](const json& d) { return d["conn"] == "on" && d.contains("active"); });
    ASSERT_EQ(doc["conn"], "on") << writeCompact(doc);
    EXPECT_EQ(doc["loggedIn"], true);
    EXPECT_EQ(doc["user"], "demo");
    EXPECT_FALSE(doc["routes"].empty());
    ASSERT_TRUE(doc.contains("since"));
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(doc["since"].get<int64_t>()), static_cast<double>(now), 120000.0);
    const std::string firstExit = exitOf(doc["active"]);

    // Traffic through the agent's proxy listener leaves by the active exit.
    int port = proxyPort(doc);
    ASSERT_GT(port, 0);
    std::string page = pageThroughAgent(port);
    EXPECT_NE(page.find("through the exit " + firstExit + " ("), std::string::npos) << page;

    // That exit goes down; connecting again to the same list fails (one
    // attempt, no silent switch), a refresh finds the others, the next
    // connect fails over to another exit.
    ASSERT_GE(exitIndex(firstExit), 0);
    test::replicaAdmin("/exit/" + std::to_string(exitIndex(firstExit)), {{"down", true}});
    ASSERT_EQ(action("/v2/connect", {{"sel", {{"t", "auto"}}}}), json::object());
    // The route is up for a moment, until its live check fails.
    doc = waitForState([](const json& d) { return d.contains("failMsg"); });
    ASSERT_EQ(doc["failMsg"], "Couldn't connect") << writeCompact(doc);
    EXPECT_EQ(exitOf(doc["fail"]), firstExit);
    EXPECT_EQ(doc["conn"], "off");
    EXPECT_FALSE(doc.contains("active"));
    ASSERT_EQ(action("/v2/refresh"), json::object());
    doc = waitForState([](const json& d) { return d["refreshing"] == false; });
    ASSERT_EQ(doc["refreshing"], false);
    ASSERT_EQ(action("/v2/connect", {{"sel", {{"t", "auto"}}}}), json::object());
    doc = waitForState([](const json& d) { return d["conn"] == "on" && d.contains("active"); });
    ASSERT_EQ(doc["conn"], "on") << writeCompact(doc);
    const std::string secondExit = exitOf(doc["active"]);
    EXPECT_NE(secondExit, firstExit);
    page = pageThroughAgent(proxyPort(doc));
    EXPECT_NE(page.find("through the exit " + secondExit + " ("), std::string::npos) << page;
    // Its live check passed too: still up on the same route, no failure.
    doc = state();
    EXPECT_EQ(doc["conn"], "on");
    EXPECT_EQ(exitOf(doc["active"]), secondExit);
    EXPECT_FALSE(doc.contains("failMsg"));

    // Disconnect: off, and no proxy core of this agent left running.
    ASSERT_EQ(action("/v2/disconnect"), json::object());
    doc = state();
    EXPECT_EQ(doc["conn"], "off");
    EXPECT_FALSE(doc.contains("active"));
    EXPECT_EQ(doc["log"][0].get<std::string>().substr(10), "Disconnected.");
    bool noCore = false;
    for (int i = 0; i < 50 && !noCore; ++i) {
      noCore = test::processesMentioning(data) == 0;
      if (!noCore) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(noCore) << "a proxy core still runs";

    // Sign out removes the stored sign-in.
    EXPECT_EQ(::access((data + "/account.json").c_str(), F_OK), 0);
    ASSERT_EQ(action("/v2/logout"), json::object());
    EXPECT_EQ(::access((data + "/account.json").c_str(), F_OK), -1);
    doc = state();
    EXPECT_EQ(doc["loggedIn"], false);
    EXPECT_EQ(doc["routes"], json::array());
    EXPECT_EQ(doc["log"][0].get<std::string>().substr(10), "Logged out.");
  }
}

TEST_F(EndToEnd, StartUpConnectsOrSearchesForAStoredSignIn) {
  TempDir home, bin;
  ASSERT_TRUE(test::writeRecordingScript(bin / "xdg-open", bin / "opened.txt"));
  const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"PATH", bin.path() + ":/usr/bin:/bin"}};
  {
    // Sign in with auto-connect off: a background search follows instead.
    AgentProcess agent(test::shippedAgentPath(), env);
    ASSERT_TRUE(agent.waitUntilServing());
    ASSERT_EQ(action("/v2/setting", {{"k", "autoconnect"}, {"v", false}}), json::object());
    ASSERT_EQ(action("/v2/loginSub", {{"link", "https://127.0.3.1:8780/sub/071C19D033B0A56137B92C269818154A"}}),
              json::object());
    json doc = waitForBackgroundSearch();
    EXPECT_EQ(doc["user"], "demo");
    EXPECT_FALSE(doc["routes"].empty());
    EXPECT_EQ(doc["conn"], "off");
  }
  {
    // Restarted with the stored sign-in and auto-connect still off: the
    // start-up search runs as a background search and connects nothing.
    AgentProcess agent(test::shippedAgentPath(), env);
    ASSERT_TRUE(agent.waitUntilServing());
    json doc = waitForBackgroundSearch();
    EXPECT_EQ(doc["loggedIn"], true);
    EXPECT_FALSE(doc["routes"].empty());
    EXPECT_EQ(doc["conn"], "off");
    ASSERT_EQ(action("/v2/setting", {{"k", "autoconnect"}, {"v", true}}), json::object());
  }
  {
    // Auto-connect on: the start-up connect brings a route up by itself.
    AgentProcess agent(test::shippedAgentPath(), env);
    ASSERT_TRUE(agent.waitUntilServing());
    json doc = waitForState([](const json& d) { return d["conn"] == "on" && d.contains("active"); });
    EXPECT_EQ(doc["conn"], "on") << writeCompact(doc);
    EXPECT_EQ(doc["sel"], (json{{"t", "auto"}}));
    ASSERT_EQ(action("/v2/disconnect"), json::object());
  }
}

}  // namespace
}  // namespace quorrel
