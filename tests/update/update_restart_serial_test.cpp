// Updates and the user's own ends, through the real agent in an app bundle
// and the replica: a Quit or an end asked by the system with a build
// waiting starts nothing again, the next start takes the waiting archive up
// without downloading it again, and "Restart to update" brings the new build
// up connected. Serial: the control port, the live ports and the replica.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "support/agent_process.h"
#include "support/proc_scan.h"
#include "support/replica_client.h"
#include "support/replica_test.h"
#include "support/seamed_agent.h"
#include "support/temp_dir.h"
#include "update/update_fixtures.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many times the replica's relays served the Mac archive.
int archiveDownloads() {
  int total = 0;
  for (const json& relay : asList(test::replicaAdmin("/relay/0"), "relays"))
    total += static_cast<int>(num(relay, "mac_downloads"));
  return total;
}

const std::string resources = "Contents/Resources/";
const std::string agentName = std::string("quorrel-") + QUORREL_TEST_ARCH;
const std::string coreName = std::string("xray-") + QUORREL_TEST_ARCH;

// The user's own proxy settings before Quorrel touches them.
const json userProxies = {
    {"Wi-Fi",
     {{"web", {{"on", true}, {"server", "proxy.corp.example"}, {"port", 3128}}},
      {"secure_web", {{"on", false}, {"server", "proxy.corp.example"}, {"port", 3129}}},
      {"socks", {{"on", false}, {"server", "socks.corp.example"}, {"port", 1080}}},
      {"bypass", {"intranet"}}}}};

// An app bundle whose agent is the one with test seams, and a release of
// build 5 (the same bundle plus a marker file) that both replica relays
// announce and serve.
class UpdateRestart : public test::ReplicaTest {
 protected:
  void SetUp() override {
    test::ReplicaTest::SetUp();
    const std::string build = QUORREL_BUILD_DIR;
    fs::copy(build + "/Quorrel.app", app, fs::copy_options::recursive);
    fs::copy_file(test::testAgentPath(), app + "/" + resources + agentName,
                  fs::copy_options::overwrite_existing);

    std::vector<test::ZipEntry> entries;
    for (const std::string& file : std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/Quorrel",
                                                            resources + agentName, resources + coreName}) {
      auto bytes = readFile(app + "/" + file, SIZE_MAX);
      ASSERT_TRUE(bytes) << file;
      entries.push_back({"Quorrel.app/" + file, *bytes});
    }
    entries.push_back({"Quorrel.app/" + resources + "marker.txt", "build 5"});
    ASSERT_TRUE(test::writeZip(root / "release.zip", entries));
    for (const char* relay : {"/relay/0", "/relay/1"})
      test::replicaAdmin(relay, {{"mac_build", 5}, {"mac_archive", root / "release.zip"}});

    // The proxy core stand-in and v2ray only: no browser opener to find.
    fs::create_directories(root / "bin");
    for (const char* tool : {"/usr/bin/python3", "/usr/bin/v2ray"})
      fs::create_symlink(tool, root / "bin" / fs::path(tool).filename());
    ASSERT_TRUE(test::writeToolFiles(tools.path()));
    ASSERT_TRUE(test::writeTextFile(tools / "proxies", userProxies.dump()));
  }

  std::map<std::string, std::string> environment() const {
    auto env = test::seamedEnvironment(home.path(), tools.path());
    // The update's restart must start the bundle itself, not a recording.
    env.erase("QUORREL_TEST_OPEN");
    env["PATH"] = root / "bin";
    env["QUORREL_TEST_PROXYSTATE"] = tools / "proxies";
    return env;
  }
  std::unique_ptr<test::AgentProcess> start() {
    auto agent = std::make_unique<test::AgentProcess>(app + "/Contents/MacOS/Quorrel", environment());
    EXPECT_TRUE(agent->waitUntilServing(30s));
    return agent;
  }
  // Signed in as demo (auto-connect on), connected, and build 5 waiting.
  void connectAndWaitForTheUpdate() {
    EXPECT_EQ(test::controlAction("/v2/login", {{"u", "demo"}, {"p", ""}}), json::object());
    json doc = test::waitForDocument("/v2/state", [](const json& d) {
      return d["conn"] == "on" && d["update"] == "2.0 (5)";
    });
    ASSERT_EQ(doc["conn"], "on") << writeCompact(doc);
    ASSERT_EQ(doc["update"], "2.0 (5)") << writeCompact(doc);
    EXPECT_EQ(archiveDownloads(), 1);
    EXPECT_EQ(proxies()["Wi-Fi"]["web"]["server"], "127.0.0.1");
  }
  json proxies() const {
    return parseObject(readFile(tools / "proxies").value_or("{}")).value_or(json::object());
  }
  std::string dataFile(const std::string& name) const {
    return home / ("Library/Application Support/Quorrel/" + name);
  }
  // Ends every copy still running from the bundle and waits for them.
  void endCopies() {
    for (pid_t pid : test::processesBelow(app)) ::kill(pid, SIGTERM);
    if (!test::eventually([&] { return test::processesBelow(app).empty(); }, 20s))
      for (pid_t pid : test::processesBelow(app)) ::kill(pid, SIGKILL);
  }
  void TearDown() override {
    endCopies();
    test::ReplicaTest::TearDown();
  }

  test::TempDir root, home, tools;
  const std::string app = root / "Quorrel.app";
};

// Quit, or an end asked by the system, with build 5 waiting: the agent ends
// with status 0, nothing from the bundle runs for the next 10 s, the user's
// own proxy settings are back and the bundle is the old one. The next start
// takes the archive left in the data folder up as waiting, without a second
// download.
TEST_F(UpdateRestart, AnEndWithAnUpdateWaitingStartsNothingAndTheNextStartDownloadsNothing) {
  struct Case {
    const char* name;
    std::function<void(test::AgentProcess&)> end;
  };
  const Case cases[] = {
      {"Quit", [](test::AgentProcess&) { EXPECT_EQ(test::controlAction("/quit"), json::object()); }},
      {"SIGTERM", [](test::AgentProcess& agent) { ::kill(agent.process().pid(), SIGTERM); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = start();
    if (std::string(c.name) == "Quit") {
      connectAndWaitForTheUpdate();
    } else {
      // Signed in from the first round: the start connects and the check
      // finds the archive already there.
      json doc = test::waitForDocument("/v2/state", [](const json& d) {
        return d["conn"] == "on" && d["update"] == "2.0 (5)";
      });
      ASSERT_EQ(doc["update"], "2.0 (5)") << writeCompact(doc);
      EXPECT_EQ(archiveDownloads(), 1) << "the waiting build was downloaded again";
    }

    c.end(*agent);
    ASSERT_TRUE(agent->process().waitFor(30s));
    EXPECT_EQ(agent->process().exitStatus(), 0);
    const auto ended = std::chrono::steady_clock::now();
    // What the ended agent leaves for a moment (a core's watcher that saw it
    // go, ending that core) is gone at once; a copy started again stays.
    EXPECT_TRUE(test::eventually([&] { return test::processesBelow(app).empty(); }, 5s))
        << "a copy runs again after the end";
    std::vector<pid_t> running;
    while (running.empty() && std::chrono::steady_clock::now() - ended < 10s) {
      running = test::processesBelow(app);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(running, std::vector<pid_t>{}) << "a copy started again after the end";
    EXPECT_EQ(proxies(), userProxies);
    EXPECT_FALSE(test::exists(app + "/" + resources + "marker.txt"));
    EXPECT_TRUE(test::exists(dataFile("update.zip")));
    endCopies();
  }
}

// "Restart to update" while connected: the old agent ends, build 5 runs from
// the bundle and connects again by itself, pointing the proxy at itself.
TEST_F(UpdateRestart, RestartToUpdateStartsTheNewBuildConnected) {
  auto agent = start();
  connectAndWaitForTheUpdate();
  EXPECT_EQ(test::controlAction("/v2/restartToUpdate"), json::object());
  ASSERT_TRUE(agent->process().waitFor(60s));
  EXPECT_EQ(agent->process().exitStatus(), 0);

  EXPECT_EQ(readFile(app + "/" + resources + "marker.txt").value_or(""), "build 5");
  json doc = test::waitForDocument("/v2/state", [](const json& d) {
    return d["conn"] == "on" && !d.contains("checking");
  });
  EXPECT_EQ(doc["conn"], "on") << writeCompact(doc);
  EXPECT_EQ(doc["update"], "");
  // The new agent runs from the bundle (with any helper it forked), and the
  // old one is gone.
  std::vector<pid_t> agents;
  for (pid_t pid : test::processesBelow(app)) {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == app + "/" + resources + agentName)
      agents.push_back(pid);
  }
  EXPECT_FALSE(agents.empty());
  for (pid_t pid : agents) EXPECT_NE(pid, agent->process().pid());
  EXPECT_EQ(proxies()["Wi-Fi"]["web"]["server"], "127.0.0.1");
  EXPECT_FALSE(test::exists(dataFile("resume-connection.json")));
  EXPECT_FALSE(test::exists(dataFile("update.zip")));

  endCopies();
  EXPECT_EQ(proxies(), userProxies);
}

}  // namespace
}  // namespace quorrel
