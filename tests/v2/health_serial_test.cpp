// The health watch of a whole agent against the local service replica, with
// a one-second check period (or, to show what use alone does, a period too
// long to matter): a live exit that goes down or dark is left for another
// route on the agent's own, with the page showing "on" throughout and told
// where it went; a fixed route that goes down ends in the failure with
// traffic blocked; a machine without any network waits instead of
// switching, and says so. The agent and the replica bind fixed ports,
// hence a serial test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/agent_process.h"
#include "support/replica_client.h"
#include "support/replica_test.h"
#include "support/seamed_agent.h"
#include "support/temp_dir.h"
#include "support/tool_record.h"
#include "support/waiting.h"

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
                  std::chrono::seconds timeout = 90s) {
  return test::waitForDocument("/v2/state", accept, timeout);
}

using test::exitOf;

using test::exitIndex;

// Log messages without their time of day, oldest first.
std::vector<std::string> messages(const json& doc) {
  std::vector<std::string> out;
  for (const json& line : doc["log"]) out.insert(out.begin(), line.get<std::string>().substr(10));
  return out;
}
size_t linesContaining(const json& doc, const std::string& text) {
  auto log = messages(doc);
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

using test::pageThroughAgent;
using test::proxyPort;

// Waits until a connection that the page shows as on through `exitName` is
// past the connect's confirming request: the page shows "on" as soon as the
// core is up, while that request is still under way, and a fault switched on
// then fails the connect instead of the running connection. Two check
// requests through the exit from now on include at least one of the health
// watch's, which follow the confirmation.
bool pastConfirmation(const std::string& exitName) {
  const double since = test::latestCheckTime();
  return test::eventually([&] { return test::checksThrough(exitName, since) >= 2; }, 15s);
}

// The agent with test seams and a short health period, signed in as "demo"
// and connected (auto-connect) when constructed.
class WatchedAgent {
 public:
  explicit WatchedAgent(const char* periodMs = "1000") {
    const std::string agentCopy = test::placeSeamedAgent(bin.path());
    test::writeToolFiles(tools.path());
    auto env = test::seamedEnvironment(home.path(), tools.path());
    env["QUORREL_TEST_HEALTH_PERIOD_MS"] = periodMs;
    env["QUORREL_TEST_HEALTH_CHECK_LIMIT_MS"] = "3000";
    env["QUORREL_TEST_OUTAGE_RECHECK_MS"] = "500";
    agent = std::make_unique<AgentProcess>(agentCopy, env);
  }
  // `watched`: also until the watch's own checks have begun (with a short
  // period); else until the connect's live check passed.
  bool signedInAndConnected(bool watched = true) {
    if (!agent->waitUntilServing()) return false;
    if (action("/v2/login", {{"u", "demo"}, {"p", ""}}) != json::object()) return false;
    json doc = waitForState([](const json& d) {
      return d["conn"] == "on" && d.contains("active") && !d.contains("checking");
    });
    return doc["conn"] == "on" && (!watched || pastConfirmation(exitOf(doc["active"])));
  }
  // How many times the system proxy was switched off so far.
  size_t proxyOffs() const {
    size_t offs = 0;
    for (const auto& args : test::recordedArgs(tools / "calls")) {
      if (args.size() >= 3 && args[0].find("state") != std::string::npos && args.back() == "off") ++offs;
    }
    return offs;
  }

  TempDir home, bin, tools;
  std::unique_ptr<AgentProcess> agent;
};

class HealthAgent : public test::ReplicaTest {};

TEST_F(HealthAgent, ALiveExitThatGoesDownIsLeftForAnotherRouteWhileStayingOn) {
  WatchedAgent seamed;
  ASSERT_TRUE(seamed.signedInAndConnected());
  json doc = state();
  const std::string firstRoute = doc["active"];
  const std::string firstExit = exitOf(firstRoute);
  const int port = proxyPort(doc);
  ASSERT_GT(port, 0);
  const size_t offsBefore = seamed.proxyOffs();

  test::replicaAdmin("/exit/" + std::to_string(exitIndex(firstExit)), {{"down", true}});
  auto downAt = std::chrono::steady_clock::now();
  // Polled often: the page must never show the connection off meanwhile.
  std::vector<std::string> shown;
  for (;;) {
    doc = state();
    shown.push_back(doc["conn"]);
    if (linesContaining(doc, "stopped answering; now using") > 0) break;
    ASSERT_LT(std::chrono::steady_clock::now() - downAt, 60s) << writeCompact(doc);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "on"), static_cast<long>(shown.size()));
  // Within two check periods and one switch.
  EXPECT_LT(std::chrono::steady_clock::now() - downAt, 20s);
  ASSERT_EQ(doc["conn"], "on");
  const std::string secondExit = exitOf(doc["active"]);
  EXPECT_NE(secondExit, firstExit);
  EXPECT_EQ(linesContaining(doc, "stopped answering; now using"), 1u);
  auto log = messages(doc);
  auto line = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.find("stopped answering; now using") != std::string::npos;
  });
  EXPECT_EQ(line->rfind(firstExit + " stopped answering; now using " + secondExit + " (", 0), 0u)
      << *line;
  // The page is told the same, to show it once.
  EXPECT_EQ(doc["moved"].value("msg", ""), *line);
  // Traffic flows again through the same listener, by the new exit.
  std::string page = pageThroughAgent(port);
  EXPECT_NE(page.find("through the exit " + secondExit + " ("), std::string::npos) << page;
  EXPECT_EQ(seamed.proxyOffs(), offsBefore);
  EXPECT_FALSE(doc.contains("failMsg"));
}

TEST_F(HealthAgent, AFixedRouteThatGoesDownEndsInTheFailureWithoutASwitch) {
  WatchedAgent seamed;
  ASSERT_TRUE(seamed.signedInAndConnected());
  const std::string chosen = state()["active"];
  ASSERT_EQ(action("/v2/connect", {{"sel", {{"t", "route"}, {"id", chosen}}}}), json::object());
  json doc = waitForState([&](const json& d) {
    return d["conn"] == "on" && d.contains("active") && d["active"] == chosen &&
           d["sel"].value("t", "") == "route";
  });
  ASSERT_EQ(doc["active"], chosen) << writeCompact(doc);
  ASSERT_TRUE(pastConfirmation(exitOf(chosen)));

  const size_t offsBefore = seamed.proxyOffs();
  const int port = proxyPort(doc);
  test::replicaAdmin("/exit/" + std::to_string(exitIndex(exitOf(chosen))), {{"down", true}});
  doc = waitForState([](const json& d) { return d.contains("failMsg"); }, 60s);
  EXPECT_EQ(doc["failMsg"], "The route you chose stopped answering") << writeCompact(doc);
  EXPECT_EQ(doc["fail"], chosen);
  EXPECT_EQ(doc["conn"], "off");
  EXPECT_EQ(linesContaining(doc, "now using"), 0u);
  // The user wants no leak (the setting is on by default): traffic is held
  // on the agent's own ports, the system proxy still points there.
  doc = waitForState([](const json& d) { return d.value("blocked", false); }, 10s);
  EXPECT_EQ(doc["blocked"], true) << writeCompact(doc);
  EXPECT_EQ(seamed.proxyOffs(), offsBefore);
  EXPECT_EQ(pageThroughAgent(port), "status 503");
  // Only the user's disconnect puts their own settings back.
  ASSERT_EQ(action("/v2/disconnect"), json::object());
  EXPECT_TRUE(test::eventually([&] { return seamed.proxyOffs() > offsBefore; }));
  EXPECT_FALSE(state().contains("blocked"));
}

// A dark exit (its ports accept, nothing answers) writes nothing in the
// core's log: only a check can see it. With a period far too long to
// matter, the user's own traffic calls for the checks that find it.
TEST_F(HealthAgent, ADarkExitUnderUseIsLeftLongBeforeAPeriodCheckCouldSeeIt) {
  WatchedAgent seamed("600000");
  ASSERT_TRUE(seamed.signedInAndConnected(false));
  json doc = state();
  const std::string firstExit = exitOf(doc["active"]);
  const int port = proxyPort(doc);
  std::atomic<bool> using_{true};
  std::thread browsing([&] {
    while (using_) {
      (void)pageThroughAgent(port);
      std::this_thread::sleep_for(250ms);
    }
  });
  test::replicaAdmin("/exit/" + std::to_string(exitIndex(firstExit)), {{"dark", true}});
  doc = waitForState([](const json& d) { return linesContaining(d, "stopped answering; now using") > 0; },
                     60s);
  using_ = false;
  browsing.join();
  ASSERT_EQ(linesContaining(doc, "stopped answering; now using"), 1u) << writeCompact(doc);
  EXPECT_EQ(doc["conn"], "on");
  const std::string secondExit = exitOf(doc["active"]);
  EXPECT_NE(secondExit, firstExit);
  EXPECT_NE(pageThroughAgent(port).find("through the exit " + secondExit + " ("), std::string::npos);
  EXPECT_FALSE(doc.contains("reconnecting"));
}

TEST_F(HealthAgent, WithoutAnyNetworkTheRouteIsKeptAndWaitedFor) {
  WatchedAgent seamed;
  ASSERT_TRUE(seamed.signedInAndConnected());
  const std::string route = state()["active"];
  for (int i = 0; i < 2; ++i) test::replicaAdmin("/relay/" + std::to_string(i), {{"down", true}});
  for (int i = 0; i < 5; ++i) test::replicaAdmin("/exit/" + std::to_string(i), {{"down", true}});

  json doc = waitForState(
      [](const json& d) { return linesContaining(d, "Network unavailable; waiting for it to come back.") > 0; },
      60s);
  ASSERT_EQ(linesContaining(doc, "Network unavailable; waiting for it to come back."), 1u)
      << writeCompact(doc);
  // Said on the page while it holds, never as a plain "on".
  doc = waitForState([](const json& d) { return d.value("offline", false); }, 10s);
  EXPECT_EQ(doc["offline"], true);
  // Several rechecks later: the same route, still on, the line still once.
  std::this_thread::sleep_for(3s);
  doc = state();
  EXPECT_EQ(doc["conn"], "on");
  EXPECT_EQ(doc["active"], route);
  EXPECT_EQ(linesContaining(doc, "Network unavailable"), 1u);

  test::replicaAdmin("/reset");
  const int port = proxyPort(doc);
  std::string page;
  for (int i = 0; i < 100 && page.find("through the exit") == std::string::npos; ++i) {
    page = pageThroughAgent(port);
    if (page.find("through the exit") == std::string::npos) std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(page.find("through the exit " + exitOf(route) + " ("), std::string::npos) << page;
  std::this_thread::sleep_for(3s);  // a few more checks pass
  doc = state();
  EXPECT_EQ(doc["conn"], "on");
  EXPECT_EQ(doc["active"], route);
  EXPECT_EQ(linesContaining(doc, "now using"), 0u);
  EXPECT_FALSE(doc.contains("failMsg"));
  EXPECT_FALSE(doc.contains("offline"));
}

}  // namespace
}  // namespace quorrel
