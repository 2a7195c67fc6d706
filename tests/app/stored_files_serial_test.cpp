// Every file the agent keeps between runs, damaged before a start (cut in
// half, emptied, overwritten with bytes that are no text, or a folder in its
// place): the agent must still start and serve its page, say once which file
// it could not use, claim nothing the file would have given it, and keep
// every other file. Serial: the agent claims the control port, and the
// replica (whose API would answer for the made-up sign-in) must be stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "core/files.h"
#include "core/json.h"
#include "support/agent_process.h"
#include "support/replica_client.h"
#include "support/seamed_agent.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Damage { half, empty, garbage, folder };
const char* nameOf(Damage d) {
  switch (d) {
    case Damage::half: return "cut in half";
    case Damage::empty: return "empty";
    case Damage::garbage: return "garbage bytes";
    case Damage::folder: return "a folder";
  }
  return "";
}

// The user's own proxy, which the journal holds and a start puts back.
const json userProxy = {{"on", true}, {"server", "proxy.corp.example"}, {"port", 3128}};

// What a signed-in run that stopped while connected leaves behind, each
// file as the agent writes it.
std::map<std::string, std::string> intactFiles() {
  return {
      {"account.json", R"({"account":{"username":"Alice"},"config":null,"token":"T"})"},
      {"autoconnect.txt", "0"},
      {"country.txt", "Germany"},
      {"servers.json", readFile(std::string(QUORREL_DEPLOYMENT_DIR) + "/servers.json").value_or("")},
      {"proxy-journal.json",
       json{{"services",
             {{{"name", "Wi-Fi"},
               {"web", userProxy},
               {"secure_web", {{"on", false}, {"server", ""}, {"port", 0}}},
               {"socks", {{"on", false}, {"server", ""}, {"port", 0}}},
               {"bypass", json::array()}}}}}
           .dump(1)},
      {"cores.json", json{{"cores", json::array()}}.dump(1)},
      {"openatlogin-offered.txt", "1"},
  };
}

std::vector<std::string> linesNaming(const json& doc, const std::string& name) {
  std::vector<std::string> found;
  for (const json& line : doc.value("log", json::array())) {
    const std::string text = line.get<std::string>();
    if (text.find(name) != std::string::npos) found.push_back(text.substr(10));
  }
  return found;
}

TEST(StoredFiles, ADamagedFileIsNamedOnceAndCostsNothingElse) {
  ASSERT_TRUE(test::stopReplica());
  const auto intact = intactFiles();
  ASSERT_FALSE(intact.at("servers.json").empty());
  for (const auto& [damaged, content] : intact) {
    for (Damage damage : {Damage::half, Damage::empty, Damage::garbage, Damage::folder}) {
      SCOPED_TRACE(damaged + " " + nameOf(damage));
      test::TempDir home, tools;
      const std::string data = dataDirFor(home.path());
      fs::create_directories(data);
      for (const auto& [name, text] : intact) {
        const std::string path = data + "/" + name;
        if (name != damaged) {
          ASSERT_TRUE(test::writeTextFile(path, text, 0600));
        } else if (damage == Damage::folder) {
          fs::create_directories(path);
          ASSERT_TRUE(test::writeTextFile(path + "/keep", text, 0600));
        } else {
          const std::string bad = damage == Damage::half    ? text.substr(0, text.size() / 2)
                                  : damage == Damage::empty ? std::string()
                                                            : std::string("\x00\xff{\x01\x80\xfe\"", 7);
          ASSERT_TRUE(test::writeTextFile(path, bad, 0600));
        }
      }
      // The journal's run pointed the proxy at its own listeners.
      const json ours = {{"on", true}, {"server", "127.0.0.1"}, {"port", 10809}};
      ASSERT_TRUE(test::writeTextFile(tools / "proxies", json{{"Wi-Fi", {{"web", ours}}}}.dump()));
      ASSERT_TRUE(test::writeToolFiles(tools.path()));

      ASSERT_TRUE(test::waitForFreeControlPort());
      auto env = test::seamedEnvironment(home.path(), tools.path());
      env["QUORREL_TEST_PROXYSTATE"] = tools / "proxies";
      test::AgentProcess agent(test::testAgentPath(), env);
      ASSERT_TRUE(test::servingAsOurs(agent, tools.path()));
      json doc = test::waitForDocument(
          "/v2/state",
          [](const json& d) {
            return d.value("log", json::array()).dump().find("Quorrel for Mac ready.") != std::string::npos;
          },
          10s);
      ASSERT_NE(doc["log"].dump().find("Quorrel for Mac ready."), std::string::npos) << writeCompact(doc);
      EXPECT_NE(test::controlDocument("/state"), json::object());

      // A name cut short or emptied is still a setting; nothing can tell.
      const bool visible = !(damaged == "country.txt" && damage != Damage::garbage && damage != Damage::folder);
      const auto named = linesNaming(doc, damaged);
      if (visible) {
        ASSERT_EQ(named.size(), 1u) << writeCompact(doc["log"]);
        EXPECT_EQ(named[0].rfind("Could not use " + damaged + " in the Quorrel folder (", 0), 0u) << named[0];
        if (damage == Damage::folder) {
          EXPECT_NE(named[0].find("a folder stands in its place"), std::string::npos) << named[0];
        }
      } else {
        EXPECT_EQ(named.size(), 0u) << writeCompact(doc["log"]);
      }
      for (const auto& [name, text] : intact) {
        if (name != damaged) {
          EXPECT_EQ(linesNaming(doc, name).size(), 0u) << name;
        }
      }

      // Nothing claimed that the damaged file would have given.
      EXPECT_EQ(doc["loggedIn"], damaged != "account.json");
      EXPECT_EQ(doc["settings"]["autoconnect"], damaged == "autoconnect.txt");
      // A damaged answer to the offer makes the offer again, nothing worse.
      EXPECT_EQ(doc["settings"]["openAtLoginOffered"], damaged != "openatlogin-offered.txt");
      if (doc["loggedIn"] == true) {
        EXPECT_EQ(doc["user"], "Alice");
      }

      // The journal is used up at start: the user's proxy back from an
      // intact one, switched off after a damaged one (which goes too, or it
      // would switch the proxy off at every start); a folder is left alone.
      // The page opener runs after the proxy step.
      ASSERT_TRUE(test::eventually([&] { return readFile(tools / "opened.txt").has_value(); }));
      json proxies = parseObject(readFile(tools / "proxies").value_or("{}")).value_or(json::object());
      if (damaged != "proxy-journal.json") {
        EXPECT_TRUE(test::eventually([&] { return !fs::exists(data + "/proxy-journal.json"); }));
        EXPECT_TRUE(test::eventually([&] {
          proxies = parseObject(readFile(tools / "proxies").value_or("{}")).value_or(json::object());
          return proxies["Wi-Fi"]["web"] == userProxy;
        })) << proxies;
      } else if (damage != Damage::folder) {
        EXPECT_TRUE(test::eventually([&] { return !fs::exists(data + "/proxy-journal.json"); }));
        EXPECT_TRUE(test::eventually([&] {
          proxies = parseObject(readFile(tools / "proxies").value_or("{}")).value_or(json::object());
          return proxies["Wi-Fi"]["web"]["on"] == false;
        })) << proxies;
      } else {
        EXPECT_EQ(proxies["Wi-Fi"]["web"], ours);
      }

      // Every other file as it was (the cores' list is rewritten at start,
      // empty as it was; a signed-in start searches every country).
      for (const auto& [name, text] : intact) {
        if (name == damaged || name == "proxy-journal.json") continue;
        auto now = readFile(data + "/" + name);
        if (name == "country.txt" && doc["loggedIn"] == true) {
          EXPECT_TRUE(now == text || now == "") << *now;
        } else if (name == "cores.json") {
          EXPECT_EQ(parseObject(now.value_or("")), parseObject(text)) << now.value_or("(none)");
        } else {
          EXPECT_EQ(now, text) << name;
        }
      }
      if (damage == Damage::folder) {
        EXPECT_EQ(readFile(data + "/" + damaged + "/keep"), content);
      }
      EXPECT_FALSE(agent.process().ended());
    }
  }
}

// The data folder itself unusable (a file in its place): the page still
// comes, one line says nothing can be saved, and a setting's save answers
// the failure instead of success.
TEST(StoredFiles, AFileWhereTheFolderBelongsIsNamedOnceAndSavesFail) {
  ASSERT_TRUE(test::stopReplica());
  test::TempDir home, tools;
  const std::string data = dataDirFor(home.path());
  fs::create_directories(fs::path(data).parent_path());
  ASSERT_TRUE(test::writeTextFile(data, "not a folder", 0600));
  ASSERT_TRUE(test::writeRecordingScript(tools / "open", tools / "opened.txt"));
  ASSERT_TRUE(test::waitForFreeControlPort());
  test::AgentProcess agent(test::testAgentPath(), {{"HOME", home.path()},
                                                   {"QUORREL_TEST_NETWORKSETUP", tools / "open"},
                                                   {"QUORREL_TEST_OPEN", tools / "open"}});
  ASSERT_TRUE(agent.waitUntilServing());
  ASSERT_TRUE(test::eventually([&] { return readFile(tools / "opened.txt").has_value(); }));
  ASSERT_FALSE(test::eventually([&] { return agent.process().ended(); }, 300ms))
      << "another agent holds the control port";
  json doc = test::controlDocument("/v2/state");
  const auto named = linesNaming(doc, "Quorrel folder");
  ASSERT_EQ(named.size(), 1u) << writeCompact(doc["log"]);
  EXPECT_EQ(named[0],
            "Could not use the Quorrel folder in Application Support (a file stands in its place); "
            "nothing can be saved.");
  EXPECT_TRUE(test::controlAction("/v2/setting", {{"k", "autoconnect"}, {"v", false}}).contains("error"));
  doc = test::controlDocument("/v2/state");
  EXPECT_EQ(doc["settings"]["autoconnect"], true);
  EXPECT_EQ(doc["loggedIn"], false);
  EXPECT_EQ(readFile(data), "not a folder");
}

}  // namespace
}  // namespace quorrel
