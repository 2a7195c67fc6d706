// The local service replica against the agent's own code: the relays' signed
// lists, the pinned account API, and real tunnels through the proxy-core
// stand-in for every method, relayed and direct. The replica binds fixed
// loopback addresses, hence a serial test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/embedded.h"
#include "core/files.h"
#include "core/json.h"
#include "core/state.h"
#include "core/timings.h"
#include "directory/account.h"
#include "directory/account_api.h"
#include "directory/list_refresh.h"
#include "directory/server_list.h"
#include "net/curl_easy.h"
#include "net/http_get.h"
#include "net/ports.h"
#include "net/proxied_get.h"
#include "platform/process.h"
#include "routes/exit_keys.h"
#include "routes/outbound.h"
#include "routes/route_names.h"
#include "routes/search_candidates.h"
#include "routes/xray.h"
#include "support/replica_client.h"
#include "support/replica_test.h"
#include "support/temp_dir.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

const std::string demoSub = "071c19d033b0a56137b92c269818154a";


class ReplicaTest : public test::ReplicaTest {
 protected:
  void SetUp() override {
    test::ReplicaTest::SetUp();
    // The stand-in sits beside the agent in the build folder.
    exeDir = QUORREL_BUILD_DIR;
  }

  // Signs in as demo through the agent's own sign-in; the account's merged
  // exits then carry the keys the replica's exits accept.
  std::vector<json> demoExits() {
    EXPECT_EQ(login("demo", ""), std::nullopt);
    return exitsWithKeys();
  }

  test::TempHome home_;
};

Route makeRoute(const json& exitCfg, const std::string& method, const json* entry) {
  Route r;
  r.Via = entry ? str(*entry, "name") : "direct";
  r.ViaHost = entry ? str(*entry, "ip") : "";
  r.Exit = str(exitCfg, "name");
  r.Method = method;
  r.ExitCfg = exitCfg;
  r.Port = routePort(entry != nullptr, exitCfg, methodPosition(method));
  return r;
}

// One proxy core with a SOCKS listener per route, the way the search probes.
struct Probe {
  std::shared_ptr<Process> proc;
  std::vector<int> ports;
  std::string error;

  explicit Probe(const std::vector<Route>& routes) {
    std::vector<RouteRef> candidates;
    for (const Route& route : routes) candidates.push_back(std::make_shared<Route>(route));
    // A port chosen free can be taken by another program before the core
    // binds it, and the core then ends; fresh ports make that a retry rather
    // than a failed test.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ports.clear();
      for (size_t i = 0; i < candidates.size(); ++i) ports.push_back(freePort());
      XrayStart started = startXray(probeConfig(candidates, ports), "probe.json");
      if (!started.proc) {
        error = started.error;
        return;
      }
      CoreStart start = awaitListeners(*started.proc, ports, 30s);
      if (start == CoreStart::listening) {
        proc = started.proc;
        return;
      }
      started.proc->kill();
      started.proc->wait();
      error = start == CoreStart::ended ? "the core ended before it listened"
                                        : "the core did not listen within 30 s";
    }
  }
  ~Probe() {
    if (proc) {
      proc->kill();
      proc->wait();
    }
  }
  // Roomier than the search's 7 s: these machines are often busy building.
  bool carries(size_t n) { return checkThrough(socksProxy(ports[n]), 15s); }
};

TEST_F(ReplicaTest, RelayServesTheBuiltInListSignedWithTheDemoKey) {
  HttpGetResult list = httpGet("http://127.0.2.1:47199/servers2.json", 4s, timings().maxDocument);
  HttpGetResult sig = httpGet("http://127.0.2.1:47199/servers2.json.sig", 4s, timings().maxDocument);
  ASSERT_TRUE(list.ok) << list.error;
  ASSERT_TRUE(sig.ok) << sig.error;
  EXPECT_EQ(list.body, std::string(embedded::builtinList));
  EXPECT_EQ(sig.body.size(), 256u);
  EXPECT_TRUE(signatureOK(list.body, sig.body));
  // Nothing newer on offer: the refresh stores nothing.
  EXPECT_EQ(updateList(), 0);
  EXPECT_FALSE(readFile(dataPath("servers.json")).has_value());
}

TEST_F(ReplicaTest, NewerSignedListIsStoredAndBadlySignedOneIgnored) {
  const int builtin = static_cast<int>(num(publicList(), "version"));
  // The higher version comes with a broken signature and must lose.
  test::replicaAdmin("/relay/0", {{"list_version", builtin + 9}, {"bad_signature", true}});
  test::replicaAdmin("/relay/1", {{"list_version", builtin + 5}});

  EXPECT_EQ(updateList(), builtin + 5);
  HttpGetResult served = httpGet("http://127.0.2.2:47199/servers2.json", 4s, timings().maxDocument);
  ASSERT_TRUE(served.ok);
  EXPECT_EQ(readFile(dataPath("servers.json")).value_or(""), served.body);
  EXPECT_EQ(static_cast<int>(num(publicList(), "version")), builtin + 5);
}

TEST_F(ReplicaTest, NewerMacBuildComesWithItsArchiveOnThatRelayOnly) {
  test::replicaAdmin("/relay/1", {{"mac_build", 5}});
  ASSERT_GT(updateList(), 0);
  json mac = member(member(publicList(), "app"), "mac");
  EXPECT_EQ(num(mac, "version"), 5);
  const std::string file = str(mac, "file");
  HttpGetResult fromNew = httpGet("http://127.0.2.2:47199/" + file, 10s, timings().maxDocument);
  HttpGetResult fromOld = httpGet("http://127.0.2.1:47199/" + file, 10s, timings().maxDocument);
  ASSERT_TRUE(fromNew.ok && fromOld.ok);
  EXPECT_NE(fromNew.body, fromOld.body);
  EXPECT_EQ(fromNew.body.substr(0, 2), "PK");
}

TEST_F(ReplicaTest, RouteReportFollowsTheFaults) {
  test::replicaAdmin("/relay/0", {{"reports", json::array({{{"exit", "Zurich"}, {"method", "vless"},
                                               {"works", false}}})}});
  test::replicaAdmin("/exit/1", {{"down", true}});
  HttpGetResult report = httpGet("http://127.0.2.1:47199/routes.json", 3s, timings().maxDocument);
  ASSERT_TRUE(report.ok);
  json doc = parseObject(report.body).value_or(json::object());
  int lines = 0;
  for (const json& line : asList(doc, "routes")) {
    ++lines;
    bool expected = !(str(line, "exit") == "Zurich" && str(line, "method") == "vless") &&
                    str(line, "exit") != "New York";
    EXPECT_EQ(truthy(line, "works"), expected) << str(line, "exit") << " " << str(line, "method");
  }
  EXPECT_EQ(lines, 5 * 4);
}

TEST_F(ReplicaTest, AccountApiAnswersThroughThePin) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<json> body;
    std::string token;
    int status;
    const char* key;  // a member the agent reads from that answer; nullptr: none
  };
  const std::vector<Case> cases = {
      {"demo sign-in", "/api/login", json{{"username", "demo"}, {"password", ""}}, "", 200, "config"},
      {"password sign-in", "/api/login", json{{"username", "casey"}, {"password", "correct horse"}}, "", 200, "token"},
      {"wrong password", "/api/login", json{{"username", "casey"}, {"password", "nope"}}, "", 401, "error"},
      {"subscription", "/api/login", json{{"sub", demoSub}}, "", 200, "token"},
      {"unknown subscription", "/api/login", json{{"sub", std::string(32, 'a')}}, "", 401, "error"},
      {"refresh", "/api/config", std::nullopt, "5b9bde293f23330812a884ae", 200, "account"},
      {"expired refresh", "/api/config", std::nullopt, "bb5d00e784a370f64e3bfdb6", 403, "account"},
      // Refused without a word: the agent says the sign-in expired.
      {"revoked token", "/api/config", std::nullopt, "7cbd7eb785e0c629789868c7", 401, nullptr},
      {"usage", "/api/me", std::nullopt, "5b9bde293f23330812a884ae", 200, "daily"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResult r = api(c.path, c.body, c.token);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.doc.has_value());
    if (c.key)
      EXPECT_TRUE(r.doc->contains(c.key));
    else
      EXPECT_EQ(*r.doc, json::object());
  }
  ApiResult demo = api("/api/login", json{{"username", "demo"}, {"password", ""}}, "");
  ASSERT_TRUE(demo.doc);
  EXPECT_EQ(asList(member(*demo.doc, "config"), "exits").size(), 5u);
}

// A disabled account is refused everywhere with the same words, which say
// where to turn: a sign-in by name or by link, and the calls of a stored
// sign-in. Enabled again, it signs in.
TEST_F(ReplicaTest, ADisabledAccountIsToldWhyEverywhere) {
  const std::string why = "This account has been disabled. Write to support@quorrel.test for help.";
  const std::string demoToken = "5b9bde293f23330812a884ae";
  test::replicaAdmin("/account", {{"username", "demo"}});
  struct Case {
    const char* name;
    std::string path;
    std::optional<json> body;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"sign-in by name", "/api/login", json{{"username", "demo"}, {"password", ""}}, "", 403},
      {"sign-in by link", "/api/login", json{{"sub", demoSub}}, "", 403},
      {"refresh", "/api/config", std::nullopt, demoToken, 401},
      {"usage", "/api/me", std::nullopt, demoToken, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResult r = api(c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.doc.has_value());
    EXPECT_EQ(str(*r.doc, "error"), why);
  }
  // Another account is not touched, and the agent's sign-in shows the words.
  EXPECT_EQ(api("/api/config", std::nullopt, "19e93b6256d788db5763abb2").status, 200);
  EXPECT_EQ(login("demo", ""), why);
  test::replicaAdmin("/account", {{"username", "demo"}, {"disabled", false}});
  EXPECT_EQ(login("demo", ""), std::nullopt);
}

TEST_F(ReplicaTest, ApiFaultsAreSeenByTheClient) {
  // The first address shows another certificate: the pin sends the client on.
  test::replicaAdmin("/api/0", {{"cert", "other"}});
  EXPECT_EQ(api("/api/me", std::nullopt, "5b9bde293f23330812a884ae").status, 200);
  // And with the second one unreachable nothing is left.
  test::replicaAdmin("/api/1", {{"down", true}});
  ApiResult none = api("/api/me", std::nullopt, "5b9bde293f23330812a884ae");
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.error, "");
  EXPECT_EQ(login("demo", ""), "Could not reach the server. Check your internet and try again.");
}

TEST_F(ReplicaTest, EveryMethodCarriesTheCheckRelayedAndDirect) {
  std::vector<json> exits = demoExits();
  ASSERT_EQ(exits.size(), 5u);
  std::vector<json> entries = allEntries(publicList());
  ASSERT_EQ(entries.size(), 2u);

  // Each method on its own exit, so the relay ports of several exits are used.
  struct Case {
    const char* method;
    int exit;
    int entry;  // -1: direct
  };
  const std::vector<Case> cases = {
      {"ss", 0, 0},     {"vmess", 1, 1},  {"trojan", 2, 0}, {"vless", 3, 1},
      {"ss", 4, -1},    {"vmess", 3, -1}, {"trojan", 1, -1}, {"vless", 0, -1},
  };
  std::vector<Route> routes;
  for (const Case& c : cases) {
    routes.push_back(makeRoute(exits[c.exit], c.method, c.entry < 0 ? nullptr : &entries[c.entry]));
  }
  Probe probe(routes);
  ASSERT_TRUE(probe.proc) << probe.error;

  for (size_t n = 0; n < routes.size(); ++n) {
    SCOPED_TRACE(Title(routes[n]));
    EXPECT_TRUE(probe.carries(n));
    // The check endpoint saw the request arrive from that route's exit.
    std::vector<json> seen = test::checkLog();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(str(seen.back(), "exit"), routes[n].Exit);
  }
}

TEST_F(ReplicaTest, FaultsBreakOnlyTheRoutesTheyConcern) {
  std::vector<json> exits = demoExits();
  ASSERT_EQ(exits.size(), 5u);
  std::vector<json> entries = allEntries(publicList());
  ASSERT_EQ(entries.size(), 2u);
  // Exit 0 through each relay and direct; exit 1 direct.
  std::vector<Route> routes = {
      makeRoute(exits[0], "trojan", &entries[0]),
      makeRoute(exits[0], "trojan", &entries[1]),
      makeRoute(exits[0], "trojan", nullptr),
      makeRoute(exits[1], "vmess", nullptr),
  };
  struct Case {
    const char* name;
    std::string path;
    json body;
    std::vector<bool> works;
  };
  const std::vector<Case> cases = {
      {"healthy", "/check", {{"status", 204}}, {true, true, true, true}},
      {"relay 0 down", "/relay/0", {{"down", true}}, {false, true, true, true}},
      {"exit 0 down", "/exit/0", {{"down", true}}, {false, false, false, true}},
      {"check answers 200", "/check", {{"status", 200}}, {false, false, false, false}},
  };
  Probe probe(routes);
  ASSERT_TRUE(probe.proc) << probe.error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::replicaAdmin("/reset");
    test::replicaAdmin(c.path, c.body);
    for (size_t n = 0; n < routes.size(); ++n) {
      EXPECT_EQ(probe.carries(n), c.works[n]) << Title(routes[n]);
    }
  }
  // Brought back up, the relay forwards again.
  test::replicaAdmin("/reset");
  test::replicaAdmin("/relay/0", {{"down", true}});
  test::replicaAdmin("/relay/0", {{"down", false}});
  EXPECT_TRUE(probe.carries(0));
}

TEST_F(ReplicaTest, StandInBecomesTheCoreOnAPrivateRewrittenCopy) {
  std::vector<json> exits = demoExits();
  ASSERT_FALSE(exits.empty());
  std::vector<Route> routes = {makeRoute(exits[0], "ss", nullptr),
                               makeRoute(exits[0], "vless", nullptr)};
  auto probe = std::make_unique<Probe>(routes);
  ASSERT_TRUE(probe->proc) << probe->error;
  ASSERT_TRUE(probe->carries(0));

  const std::string copy = dataPath("probe.v2ray.json");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json rewritten = parseObject(readFile(copy).value_or("")).value_or(json::object());
  json ss = asList(member(asList(rewritten, "outbounds")[0], "settings"), "servers")[0];
  EXPECT_EQ(str(ss, "method"), "aes-128-gcm");
  EXPECT_EQ(member(ss, "password"), member(exits[0], "ss_password"));
  json tls = member(member(asList(rewritten, "outbounds")[1], "streamSettings"), "tlsSettings");
  EXPECT_EQ(tls, json({{"allowInsecure", true}, {"serverName", "edge.quorrel.test"}}));
  // The agent's own file stays as the agent wrote it.
  EXPECT_NE(readFile(dataPath("probe.json")).value_or("").find("2022-blake3-aes-128-gcm"),
            std::string::npos);

  // Killing the pid the agent holds ends the core: its listeners are gone.
  std::vector<int> ports = probe->ports;
  probe.reset();
  for (int port : ports) EXPECT_TRUE(portFree(port)) << port;

  // Anything but "run -c FILE" is refused rather than guessed at.
  EXPECT_EQ(runCommand(xrayBin(), {"run", "-c"}).status, 2);
}

TEST_F(ReplicaTest, SlowRelayStillCarriesButTakesLonger) {
  std::vector<json> exits = demoExits();
  ASSERT_FALSE(exits.empty());
  std::vector<json> entries = allEntries(publicList());
  ASSERT_FALSE(entries.empty());
  Probe probe({makeRoute(exits[0], "vmess", &entries[0])});
  ASSERT_TRUE(probe.proc) << probe.error;
  test::replicaAdmin("/relay/0", {{"latency_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe.carries(0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(ReplicaTest, SlowExitStillCarriesButOnlyItsOwnChecksWait) {
  std::vector<json> exits = demoExits();
  ASSERT_GE(exits.size(), 2u);
  // Both direct, so nothing but the exit's own delay is in play.
  std::vector<Route> routes = {makeRoute(exits[0], "vmess", nullptr),
                               makeRoute(exits[1], "vmess", nullptr)};
  Probe probe(routes);
  ASSERT_TRUE(probe.proc) << probe.error;
  test::replicaAdmin("/exit/" + std::to_string(test::exitIndex(str(exits[0], "name"))),
                     {{"delay_ms", 800}});
  auto timed = [&](size_t n) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe.carries(n)) << Title(routes[n]);
    return std::chrono::steady_clock::now() - start;
  };
  // The far end waits once before the handshake and once before its answer.
  EXPECT_GE(timed(0), 1600ms);
  EXPECT_LT(timed(1), 1600ms);
}

}  // namespace
}  // namespace quorrel
