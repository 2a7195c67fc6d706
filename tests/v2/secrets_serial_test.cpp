// Where the user's secrets may not go: after signing in with a subscription
// link and with a password, connecting, a retest and signing out, neither
// the access token nor the password nor the link may be found in the log,
// either state document, the log file, any file of the data folder other
// than the stored sign-in (the proxy cores' configurations included), or the command line
// or environment of any process the agent ran meanwhile. The agent and the
// replica bind fixed ports, hence a serial test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
#include "support/waiting.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

// The replica's account "casey" (tests/testbed/service.json).
const std::string password = "correct horse";
const std::string token = "19e93b6256d788db5763abb2";
const std::string subscription = "B137413AE07481637B283F2AECC2A112";
const std::string link = "https://127.0.3.1:8780/sub/" + subscription;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every process below `root` now, `root` excluded.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> found = test::childProcesses(root);
  for (size_t i = 0; i < found.size(); ++i) {
    for (pid_t grandchild : test::childProcesses(found[i])) found.push_back(grandchild);
  }
  return found;
}

// Collects the command lines and environments of the agent's children every
// few milliseconds for as long as it lives.
class ChildWatch {
 public:
  explicit ChildWatch(pid_t agent) : thread_([this, agent] {
    while (!stop_) {
      for (pid_t pid : descendants(agent)) {
        std::string seen = test::procText(pid, "cmdline") + "\n" + test::procText(pid, "environ");
        std::lock_guard lock(lock_);
        texts_.insert(std::move(seen));
      }
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  ~ChildWatch() {
    stop_ = true;
    thread_.join();
  }
  std::set<std::string> texts() {
    std::lock_guard lock(lock_);
    return texts_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::set<std::string> texts_;
  std::thread thread_;
};

class Secrets : public test::ReplicaTest {};

json connectedState() {
  json doc = test::waitForDocument(
      "/v2/state", [](const json& d) { return d.value("conn", "") == "on" && d.contains("active"); },
      90s);
  EXPECT_EQ(doc["conn"], "on") << writeCompact(doc);
  return doc;
}

TEST_F(Secrets, NoSecretLeavesTheSignInFile) {
  namespace fs = std::filesystem;
  test::TempDir home, bin, tools;
  const std::string agentCopy = test::placeSeamedAgent(bin.path());
  ASSERT_FALSE(agentCopy.empty());
  ASSERT_TRUE(test::writeToolFiles(tools.path()));
  ASSERT_TRUE(test::waitForFreeControlPort());
  auto env = test::seamedEnvironment(home.path(), tools.path());
  env["QUORREL_TEST_PROXYSTATE"] = tools / "proxies";
  test::AgentProcess agent(agentCopy, env);
  ASSERT_TRUE(test::servingAsOurs(agent, tools.path()));
  const std::string data = home / "Library/Application Support/Quorrel";
  std::vector<std::string> documents;
  std::set<std::string> childTexts;
  {
    ChildWatch children(agent.process().pid());

    // The link, then the password; auto-connect brings each up.
    ASSERT_EQ(test::controlAction("/v2/loginSub", {{"link", link}}), json::object());
    json doc = connectedState();
    ASSERT_EQ(doc["user"], "casey");
    // The sign-in file is the one place the token belongs.
    ASSERT_NE(readFile(data + "/account.json").value_or("").find(token), std::string::npos);
    ASSERT_EQ(test::controlAction("/v2/logout"), json::object());
    ASSERT_EQ(test::controlAction("/v2/login", {{"u", "casey"}, {"p", password}}), json::object());
    doc = connectedState();
    ASSERT_EQ(doc["user"], "casey");

    // A retest starts a core of its own on "retest.json" (which goes with
    // it); the core stand-in's copy shows that it ran.
    ::unlink((data + "/retest.v2ray.json").c_str());
    ASSERT_EQ(test::controlAction("/v2/retest", {{"id", doc["active"]}}), json::object());
    EXPECT_TRUE(test::eventually(
        [&] {
          return readFile(data + "/retest.v2ray.json").has_value() &&
                 test::childMentioning(agent.process().pid(), "/retest.") == 0;
        },
        30s));
    documents.push_back(writeCompact(test::controlDocument("/v2/state")));
    documents.push_back(writeCompact(test::controlDocument("/state")));

    ASSERT_EQ(test::controlAction("/v2/logout"), json::object());
    documents.push_back(writeCompact(test::controlDocument("/v2/state")));
    documents.push_back(writeCompact(test::controlDocument("/state")));
    childTexts = children.texts();
  }

  // What is searched: the documents (the log is part of both), the files
  // (the cores' configurations among them) and what the children showed.
  std::map<std::string, std::string> places;
  for (size_t i = 0; i < documents.size(); ++i)
    places["state document " + std::to_string(i)] = documents[i];
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file() || entry.path().filename() == "account.json") continue;
    names.insert(entry.path().filename());
    places[entry.path()] = readFile(entry.path()).value_or("");
  }
  // The activity log's file outlives the agent: it holds the session's
  // lines, and no secret either.
  const std::string logFile = home / ".local/state/quorrel/quorrel.log";
  places["log file"] = readFile(logFile).value_or("");
  EXPECT_NE(places["log file"].find("Logged in as casey"), std::string::npos) << places["log file"];
  // The cores' configurations hold the exit keys: gone with the sign-out.
  // The core stand-in's copies of them stay, so the search still reads
  // what the agent wrote there.
  for (const char* core : {"config.json", "probe.json", "retest.json"})
    EXPECT_FALSE(names.count(core)) << core << " outlived the sign-out";
  for (const char* copy : {"config.v2ray.json", "retest.v2ray.json"})
    EXPECT_TRUE(names.count(copy)) << copy << " was not written; the search misses it";
  size_t cores = 0;
  int index = 0;
  for (const std::string& text : childTexts) {
    if (text.find("-config") != std::string::npos) ++cores;
    places["child process " + std::to_string(index++)] = text;
  }
  EXPECT_GE(cores, 2u) << "the live and the retest cores were not seen running";
  ASSERT_FALSE(readFile(data + "/account.json").has_value());

  for (const auto& [where, text] : places) {
    for (const std::string& secret : {password, token, lower(subscription), subscription}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" in " << where;
    }
  }
}

}  // namespace
}  // namespace quorrel
