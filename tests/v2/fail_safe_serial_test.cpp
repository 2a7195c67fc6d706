// What the user is told and what their network does when things go wrong,
// with the real agent connected through the local service replica.
//
// The live proxy core killed with SIGKILL, again and again, under an agent
// connected through the local service replica: each death must be mended at
// once (a new core on the same route, the system proxy never leaving the
// agent, so traffic waits rather than going out unprotected); a core that
// keeps dying is given up visibly (the page off with "Connection lost", the
// user's own proxy settings back, said once), and the next connect works as
// the first did. An end asked by the system, or a sign-in the service
// refuses, takes the tunnel down and puts the user's proxy back; an account
// whose plan ended is told so. The agent and the replica bind fixed ports,
// hence a serial test.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "net/ports.h"
#include "support/agent_process.h"
#include "support/proc_scan.h"
#include "support/replica_client.h"
#include "support/replica_test.h"
#include "support/seamed_agent.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json state() { return test::controlDocument("/v2/state"); }

std::vector<std::string> logOf(const json& doc) {
  std::vector<std::string> lines;
  for (const json& line : doc.value("log", json::array())) lines.push_back(line.get<std::string>());
  return lines;
}

// The lines `after` has on top of `before` (both newest first; the oldest
// fall off the end once the log is full).
std::vector<std::string> linesSince(const std::vector<std::string>& before,
                                    const std::vector<std::string>& after) {
  for (size_t added = 0; added <= after.size(); ++added) {
    const size_t kept = after.size() - added;
    if (kept <= before.size() && std::equal(after.begin() + added, after.end(), before.begin()))
      return {after.begin(), after.begin() + added};
  }
  return after;
}

size_t count(const std::vector<std::string>& lines, const std::string& message) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.size() >= 10 && l.substr(10) == message;
  }));
}

const std::string restarting = "The proxy core stopped; starting it again.";
const std::string restored = "Connection restored.";
const std::string lost =
    "Connection lost: the proxy core stopped and could not be started again. "
    "Your traffic is not protected until you connect again.";
const std::string lostBlocked =
    "Connection lost: the proxy core stopped and could not be started again. "
    "Traffic is blocked until you connect again.";

class FailSafe : public test::ReplicaTest {
 protected:
  // The agent with test seams beside the core stand-in, its proxy tool
  // keeping the proxy settings in a file that starts with the user's own.
  // A later start keeps the home, the tools and the proxy settings.
  void startAgent() {
    const bool first = !std::filesystem::exists(bin / "test_agent");
    const std::string agentCopy = test::placeSeamedAgent(bin.path());
    ASSERT_FALSE(agentCopy.empty());
    if (first) {
      ASSERT_TRUE(test::writeToolFiles(tools.path()));
      ASSERT_TRUE(test::writeTextFile(tools / "proxies", json{{"Wi-Fi", {{"web", userProxy}}}}.dump()));
    }
    ::unlink((tools / "opened.txt").c_str());
    ASSERT_TRUE(test::waitForFreeControlPort());
    auto env = test::seamedEnvironment(home.path(), tools.path());
    env["QUORREL_TEST_PROXYSTATE"] = tools / "proxies";
    agent = std::make_unique<test::AgentProcess>(agentCopy, env);
    ASSERT_TRUE(test::servingAsOurs(*agent, tools.path()));
  }
  json webProxy() const {
    auto doc = parseObject(readFile(tools / "proxies").value_or("{}")).value_or(json::object());
    return doc["Wi-Fi"]["web"];
  }
  // Connected, with traffic flowing through the live core; its pid (the
  // core's configuration, or the stand-in's rewrite of it, is named
  // "config.*").
  pid_t connected() {
    json doc = test::waitForDocument(
        "/v2/state",
        [](const json& d) {
          // Checked, too: a death during the live check fails the route instead.
          return d.value("conn", "") == "on" && d.contains("active") && !d.contains("checking");
        },
        60s);
    if (doc["conn"] != "on") {
      ADD_FAILURE() << "not connected: " << writeCompact(doc);
      return 0;
    }
    const std::string page = test::pageThroughAgent(test::proxyPort(doc));
    EXPECT_NE(page.find("through the exit"), std::string::npos) << page;
    EXPECT_EQ(webProxy()["server"], "127.0.0.1");
    return test::childMentioning(agent->process().pid(), "/config.");
  }

  const json userProxy = {{"on", true}, {"server", "proxy.corp.example"}, {"port", 3128}};
  test::TempDir home, bin, tools;
  std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(FailSafe, KilledCoresStartAgainUntilTheyKeepDyingThenTheLossIsShown) {
  startAgent();
  ASSERT_EQ(test::controlAction("/v2/login", {{"u", "demo"}, {"p", ""}}), json::object());
  // Two connections, each with the shipped bound of three restarts: the
  // first with traffic blocked after a loss (the default), the second with
  // that setting off.
  for (int connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    const bool blocking = connection == 1;
    if (!blocking) {
      ASSERT_EQ(test::controlAction("/v2/setting", {{"k", "blockOnLoss"}, {"v", false}}),
                json::object());
    }
    pid_t core = connected();
    ASSERT_GT(core, 0) << "no live core among the agent's children";
    const std::string route = state()["active"];
    for (int kill = 1; kill <= 4; ++kill) {
      SCOPED_TRACE("kill " + std::to_string(kill));
      const auto before = logOf(state());
      // Still the core, not a later process that got its number.
      ASSERT_NE(test::procText(core, "cmdline").find("/config."), std::string::npos);
      ASSERT_EQ(::kill(core, SIGKILL), 0);
      const auto killedAt = Clock::now();
      json doc;
      if (kill <= 3) {
        // Mended: a new core, the page on all along, the proxy on the agent.
        bool leftOn = true;
        pid_t next = 0;
        ASSERT_TRUE(test::eventually([&] {
          doc = state();
          leftOn = leftOn && doc["conn"] == "on" && webProxy()["server"] == "127.0.0.1";
          next = test::childMentioning(agent->process().pid(), "/config.");
          return next > 0 && next != core && count(logOf(doc), restored) > count(before, restored);
        }, 10s)) << writeCompact(doc["log"]);
        std::printf("kill %d: a new core after %lld ms\n", kill,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                        Clock::now() - killedAt).count()));
        EXPECT_TRUE(leftOn) << "the connection was shown off or the proxy moved while it restarted";
        EXPECT_EQ(doc["active"], route);
        const std::string page = test::pageThroughAgent(test::proxyPort(doc));
        EXPECT_NE(page.find("through the exit"), std::string::npos) << page;
        core = next;
        continue;
      }
      // The fourth death within minutes: given up and shown. Blocked, the
      // system proxy stays on the agent's ports, which answer 503.
      ASSERT_TRUE(test::eventually([&] {
        doc = state();
        return doc["conn"] == "off" &&
               (blocking ? doc.value("blocked", false) && webProxy()["server"] == "127.0.0.1"
                         : webProxy() == userProxy);
      }, 10s)) << writeCompact(doc) << "\n" << webProxy();
      std::this_thread::sleep_for(300ms);
      doc = state();
      const auto added = linesSince(before, logOf(doc));
      EXPECT_EQ(count(added, blocking ? lostBlocked : lost), 1u) << writeCompact(doc["log"]);
      EXPECT_EQ(doc.contains("blocked"), blocking);
      if (blocking) {
        EXPECT_EQ(test::pageThroughAgent(test::proxyPort(doc)), "status 503");
      }
      EXPECT_EQ(doc["failMsg"], "Connection lost");
      EXPECT_EQ(doc["fail"], route);
      EXPECT_FALSE(doc.contains("active"));
      EXPECT_EQ(test::childMentioning(agent->process().pid(), "/config."), 0);
    }
    ASSERT_EQ(test::controlAction("/v2/connect", {{"sel", {{"t", "auto"}}}}), json::object());
  }
  ASSERT_GT(connected(), 0);
  ASSERT_EQ(test::controlAction("/v2/disconnect"), json::object());
  EXPECT_EQ(webProxy(), userProxy);
}

// The agent itself killed while connected: its core must not outlive it
// (nor keep the listener ports), and the next start puts the user's proxy
// back from the journal the dead run left.
TEST_F(FailSafe, AKilledAgentTakesItsCoreAlongAndTheNextStartPutsTheProxyBack) {
  startAgent();
  ASSERT_EQ(test::controlAction("/v2/login", {{"u", "demo"}, {"p", ""}}), json::object());
  const pid_t core = connected();
  ASSERT_GT(core, 0);
  // The next start must only put the proxy back, not connect again.
  ASSERT_EQ(test::controlAction("/v2/setting", {{"k", "autoconnect"}, {"v", false}}), json::object());
  const std::string journal = home / "Library/Application Support/Quorrel/proxy-journal.json";
  ASSERT_TRUE(readFile(journal).has_value());

  agent->stop();  // SIGKILL
  const auto killedAt = Clock::now();
  EXPECT_TRUE(test::eventually(
      [&] { return test::procText(core, "cmdline").find("/config.") == std::string::npos; }, 5s));
  const auto took = Clock::now() - killedAt;
  EXPECT_LT(took, 1s);
  std::printf("the core ended %lld ms after its agent\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(test::eventually([] { return portFree(10808) && portFree(10809); }));
  // Nobody put the proxy back: it still points at the dead listeners.
  EXPECT_EQ(webProxy()["server"], "127.0.0.1");

  startAgent();
  EXPECT_TRUE(test::eventually([&] { return webProxy() == userProxy; }, 10s)) << webProxy();
  EXPECT_TRUE(test::eventually([&] { return !readFile(journal).has_value(); }));
  json doc = state();
  EXPECT_EQ(doc["loggedIn"], true);
  EXPECT_EQ(doc["conn"], "off");
}

// SIGTERM (macOS at log-out and shut-down, a "Quit" from the activity
// monitor), SIGINT and SIGHUP all end the agent in order while connected:
// the user's proxy back, the core ended, exit status 0.
TEST_F(FailSafe, AnEndAskedByTheSystemPutsTheNetworkBack) {
  const std::string journal = home / "Library/Application Support/Quorrel/proxy-journal.json";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    startAgent();
    // Signed in once; later starts connect by themselves (auto-connect).
    if (sig == SIGTERM) {
      ASSERT_EQ(test::controlAction("/v2/login", {{"u", "demo"}, {"p", ""}}), json::object());
    }
    const pid_t core = connected();
    ASSERT_GT(core, 0);
    ASSERT_EQ(::kill(agent->process().pid(), sig), 0);
    ASSERT_TRUE(agent->process().waitFor(10s)) << "still running";
    EXPECT_EQ(agent->process().exitStatus(), 0);
    EXPECT_EQ(webProxy(), userProxy);
    EXPECT_FALSE(readFile(journal).has_value()) << "nothing left to put back";
    EXPECT_TRUE(test::eventually(
        [&] { return test::procText(core, "cmdline").find("/config.") == std::string::npos; }, 5s));
    EXPECT_TRUE(test::eventually([] { return portFree(10808) && portFree(10809); }));
  }
}

// The service refuses the sign-in while connected; the Refresh action's own
// account call learns it. No tunnel may outlive the sign-in, and the
// sign-in screen says why until the next sign-in. The loss leaves traffic
// blocked (the default) until the user lets it go or connects again.
TEST_F(FailSafe, ARefusedSignInTakesTheTunnelDownAndSaysWhy) {
  startAgent();
  ASSERT_EQ(test::controlAction("/v2/login", {{"u", "demo"}, {"p", ""}}), json::object());
  const pid_t core = connected();
  ASSERT_GT(core, 0);
  test::replicaAdmin("/token", {{"username", "demo"}});
  ASSERT_EQ(test::controlAction("/v2/refresh"), json::object());
  json doc;
  const std::string expired = "Your sign-in has expired. Please sign in again.";
  ASSERT_TRUE(test::eventually([&] {
    doc = state();
    return doc["loggedIn"] == false && count(logOf(doc), expired) > 0;
  }, 20s)) << writeCompact(doc);
  EXPECT_EQ(doc["conn"], "off");
  EXPECT_FALSE(doc.contains("active"));
  EXPECT_EQ(doc["loginError"], expired);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(logOf(state()), expired), 1u) << "said once";
  doc = state();
  EXPECT_EQ(doc["blocked"], true);
  EXPECT_EQ(doc["failMsg"], expired);
  EXPECT_EQ(webProxy()["server"], "127.0.0.1");
  EXPECT_TRUE(test::eventually(
      [&] { return test::procText(core, "cmdline").find("/config.") == std::string::npos; }, 5s));
  // The old page is told the same.
  EXPECT_EQ(test::controlDocument("/state")["loginError"], doc["loginError"]);

  test::replicaAdmin("/token", {{"token", "5b9bde293f23330812a884ae"}, {"revoked", false}});
  ASSERT_EQ(test::controlAction("/v2/login", {{"u", "demo"}, {"p", ""}}), json::object());
  EXPECT_FALSE(state().contains("loginError"));
  ASSERT_GT(connected(), 0);
  EXPECT_FALSE(state().contains("blocked"));
  ASSERT_EQ(test::controlAction("/v2/disconnect"), json::object());
  EXPECT_EQ(webProxy(), userProxy);
}

// An account whose plan ended has no exits: the connect says why instead of
// "No working route right now".
TEST_F(FailSafe, AnEndedPlanIsNamedByTheConnect) {
  startAgent();
  ASSERT_EQ(test::controlAction("/v2/login", {{"u", "expired"}, {"p", ""}}), json::object());
  json doc;
  ASSERT_TRUE(test::eventually([&] {
    doc = state();
    return doc.contains("failMsg");
  }, 30s)) << writeCompact(doc);
  EXPECT_EQ(doc["failMsg"], "Your plan has expired");
  EXPECT_EQ(doc["conn"], "off");
  EXPECT_EQ(webProxy(), userProxy);
}

}  // namespace
}  // namespace quorrel
