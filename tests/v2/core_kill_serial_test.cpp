// The live proxy core killed with SIGKILL, again and again, under an agent
// connected through the local service replica: each death must be noticed
// at once (the page off, the user's own proxy settings back, a line that
// says the connection ended, never twice), and the next connect must work as
// the first did. The agent and the replica bind fixed ports, hence a serial
// test.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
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

// How many of `lines` say that a connection ended, by either of the two
// lines that can: "Connection stopped." for a core that dies while
// connected, and the route's failure when the death lands while the connect
// flow is still confirming the new connection through it. The page shows
// "on" from the moment the core is up, before that request is answered, so
// a kill from outside can land in either window, or in both at once (the
// watcher and the flow each say their part).
struct Endings {
  size_t stopped = 0;
  size_t routeFailed = 0;
};
Endings endingsIn(const std::vector<std::string>& lines) {
  Endings found;
  for (const std::string& l : lines) {
    if (l.size() < 10) continue;
    const std::string message = l.substr(10);
    if (message == "Connection stopped.") ++found.stopped;
    if (message.rfind("Route did not work: ", 0) == 0) ++found.routeFailed;
  }
  return found;
}

class CoreKill : public test::ReplicaTest {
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
        "/v2/state", [](const json& d) { return d.value("conn", "") == "on" && d.contains("active"); },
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

TEST_F(CoreKill, EveryKilledCoreIsNoticedWithinASecondAndTheNextConnectWorks) {
  startAgent();
  ASSERT_EQ(test::controlAction("/v2/login", {{"u", "demo"}, {"p", ""}}), json::object());
  Clock::duration slowest{};
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t core = connected();
    ASSERT_GT(core, 0) << "no live core among the agent's children";
    const auto before = logOf(state());

    // Still the core, not a later process that got its number.
    ASSERT_NE(test::procText(core, "cmdline").find("/config."), std::string::npos);
    ASSERT_EQ(::kill(core, SIGKILL), 0);
    const auto killedAt = Clock::now();
    json doc;
    // When each sign of the death was first seen.
    std::optional<Clock::duration> off, restored, logged;
    auto noticed = [&] {
      doc = state();
      const auto at = Clock::now() - killedAt;
      if (!off && doc["conn"] == "off") off = at;
      if (!restored && webProxy() == userProxy) restored = at;
      const Endings said = endingsIn(linesSince(before, logOf(doc)));
      if (!logged && said.stopped + said.routeFailed > 0) logged = at;
      return off && restored && logged;
    };
    ASSERT_TRUE(test::eventually(noticed, 10s))
        << writeCompact(doc["log"]) << "\n" << webProxy() << "\n" << readFile(tools / "calls").value_or("");
    // The agent's part: seeing the death, showing it and saying so. Putting
    // the user's proxy back follows at once but runs the outside tool five
    // times, which in the sanitized suite on a busy machine alone has taken
    // up to 3 s; it must happen (above), and its time is printed.
    const auto took = std::max(*off, *logged);
    auto ms = [](Clock::duration d) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("round %d: off after %lld ms, proxy back after %lld ms, logged after %lld ms\n", round,
                ms(*off), ms(*restored), ms(*logged));
    slowest = std::max(slowest, took);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";

    // Nothing more follows from the one death: no line said twice, no
    // switch, no core started in its place.
    std::this_thread::sleep_for(300ms);
    doc = state();
    const auto added = linesSince(before, logOf(doc));
    const Endings said = endingsIn(added);
    EXPECT_LE(said.stopped, 1u) << writeCompact(doc["log"]);
    EXPECT_LE(said.routeFailed, 1u) << writeCompact(doc["log"]);
    EXPECT_GE(said.stopped + said.routeFailed, 1u) << writeCompact(doc["log"]);
    EXPECT_EQ(doc["conn"], "off");
    EXPECT_FALSE(doc.contains("active"));
    EXPECT_EQ(test::childMentioning(agent->process().pid(), "/config."), 0);

    ASSERT_EQ(test::controlAction("/v2/connect", {{"sel", {{"t", "auto"}}}}), json::object());
  }
  ASSERT_GT(connected(), 0);
  std::printf("slowest detection of a killed core: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  ASSERT_EQ(test::controlAction("/v2/disconnect"), json::object());
  EXPECT_EQ(webProxy(), userProxy);
}

// The agent itself killed while connected: its core must not outlive it
// (nor keep the listener ports), and the next start puts the user's proxy
// back from the journal the dead run left.
TEST_F(CoreKill, AKilledAgentTakesItsCoreAlongAndTheNextStartPutsTheProxyBack) {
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

}  // namespace
}  // namespace quorrel
