// Whole searches against relays and exits on loopback (fixed port 47199, so
// each relay has its own 127.0.71.x address) with the SOCKS stand-in as the
// proxy core: reports, pings, the probe run, confirmation and final order.
#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "core/files.h"
#include "core/state.h"
#include "directory/list_refresh.h"
#include "net/ports.h"
#include "net/proxied_get.h"
#include "routes/countries.h"
#include "routes/route_names.h"
#include "routes/search.h"
#include "support/list_signing.h"
#include "support/search_fixture.h"
#include "support/temp_dir.h"
#include "support/timings_override.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

using test::FakeHttp;
using namespace std::chrono_literals;

const char* relayA = "127.0.71.1";
const char* relayB = "127.0.71.2";
// Pings go to port 2087 on an exit, so each exit needs an address of its own to be up or down
// independently of the others.
const char* exit1 = "127.0.72.1";

// `relay_index` selects the exit's forward ports on a relay: the tests listen on 47102 for index
// 0, 47113 for index 1 and 47120 for index 2, so the tens digit is the index and the last digit
// depends on the method.
json exitObject(const std::string& name, const std::string& country, const std::string& server,
                int relayIndex) {
  return {{"name", name},       {"country", country},   {"server", server},
          {"sni", "exit.test"}, {"pin_sha256", std::string(64, 'a')},
          {"ws_path", "/ws"},   {"relay_index", relayIndex}};
}

// Callers pass a version above the built-in list's, so that the list written to disk is the newer
// one.
json baseList(double version) {
  return {{"version", version},
          // Nothing listens there: the account refresh fails at once.
          {"api", json::array({"https://127.0.0.1:9"})},
          {"entries", json::array({{{"name", "Relay A"}, {"ip", relayA}}})},
          {"exits", json::array({exitObject("Frankfurt", "Germany", "127.0.72.1", 0),
                                 exitObject("Chicago", "USA", "127.0.72.2", 1),
                                 exitObject("Zurich", "Switzerland", "127.0.72.3", 2)})}};
}

// Without a positive `mbps` the line carries neither throughput nor latency. Lines with throughput
// all get 80 ms, the constant that reappears in the expected score of the confirmed route.
json reportLine(const std::string& exit, const std::string& method, bool works, double mbps = 0) {
  json line = {{"exit", exit}, {"method", method}, {"works", works}};
  if (mbps > 0) {
    line["mbps"] = mbps;
    line["latency_ms"] = 80;
  }
  return line;
}

// Every route of relay A reported as not working, except the given lines.
std::string reportOfRelayA(const std::vector<json>& working) {
  json lines = json::array();
  for (const char* exit : {"Frankfurt", "Chicago", "Zurich"}) {
    for (const char* method : methodKeys) lines.push_back(reportLine(exit, method, false));
  }
  // These come after the `false` line for the same exit and method, so the tests rely on the later
  // line winning.
  for (const auto& line : working) lines.push_back(line);
  return writeCompact({{"routes", lines}});
}

// The activity log, oldest line first, without the time stamps.
std::vector<std::string> messages() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  // Lines are stored newest first, hence the reverse walk. The time stamp takes the first ten
  // characters; `substr` throws on a line shorter than that.
  for (auto it = logLines.rbegin(); it != logLines.rend(); ++it) out.push_back(it->substr(10));
  return out;
}

bool logged(const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& m : messages()) {
    // `regex_match` needs the pattern to cover the whole message, so a check of the beginning
    // alone has to end in `.*`, and literal dots have to be escaped.
    if (std::regex_match(m, re)) return true;
  }
  return false;
}

std::vector<std::string> ids(const std::vector<RouteRef>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(routeID(*r));
  return out;
}

class SearchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.path().empty());
    checkEndpoint() = {test::testCheckURL, ""};
  }
  test::ScratchHome home;
};

TEST_F(SearchEndToEnd, ConfirmsTheBestRoutesThroughOneProbeAndRanksThem) {
  json list = baseList(test::builtinVersion() + 1);
  list["backup_entries"] = json::array({{{"name", "Relay B"}, {"ip", relayB}}});
  home.writeList(list);
  home.signIn({"Frankfurt", "Chicago", "Zurich"});
  home.installFakeXray();

  // Scores count 4 points per Mbps, so these four rank in the order 50, 40, 30, 10. The first
  // three become candidates; Zurich at 10 Mbps is left out.
  FakeHttp reportsA(relayA, entryHttpPort,
                    {{"/routes.json",
                      {200, reportOfRelayA({reportLine("Frankfurt", "trojan", true, 50),
                                            reportLine("Frankfurt", "vmess", true, 40),
                                            reportLine("Chicago", "vless", true, 30),
                                            reportLine("Zurich", "ss", true, 10)})}}});
  // It listens but has no page to give: pings reach it while the report request gets nothing
  // usable, so its routes end up untested, not unavailable.
  FakeHttp noReportB(relayB, entryHttpPort, {});
  // Relay A carries Frankfurt/Trojan (relay index 0, port 47102); its
  // Chicago/VLESS forward (47113) reaches a page that answers 200, and
  // Frankfurt/VMess (47101) has no forward at all.
  FakeHttp forwardTrojan(relayA, 47102, {{"/generate_204", test::noContent()}}, 20ms);
  FakeHttp captivePage(relayA, 47113, {{"/generate_204", {200, "<html>sign in</html>"}}});
  // Frankfurt's exit answers pings (2087) and direct Shadowsocks (8388);
  // the other exits are down.
  FakeHttp exitPing(exit1, 2087, {{"/generate_204", test::noContent()}});
  FakeHttp exitSs(exit1, 8388, {{"/generate_204", test::noContent()}}, 20ms);
  for (auto* server : {&reportsA, &noReportB, &forwardTrojan, &captivePage, &exitPing, &exitSs}) {
    ASSERT_TRUE(server->ok());
  }

  auto routes = findRoutes();

  // 3 exits times 4 methods, each direct, through relay A and through relay B.
  ASSERT_EQ(routes.size(), 36u);
  auto order = ids(routes);
  std::vector<std::string> best(order.begin(), order.begin() + 8);
  // Confirmation outweighs score: the Trojan route ranks near 2200 and direct Shadowsocks near
  // 1000. Zurich keeps about 40 - 2 = 38. The direct routes without a report get about 12 - 10 - 5
  // = -3 and stay in method order as equals. The two failed ones lose 500: about 158 - 500 = -342
  // and 118 - 500 = -382.
  EXPECT_EQ(best, (std::vector<std::string>{
                      "Relay A|Frankfurt|trojan", "direct|Frankfurt|ss", "Relay A|Zurich|ss",
                      "direct|Frankfurt|vmess", "direct|Frankfurt|trojan",
                      "direct|Frankfurt|vless", "Relay A|Frankfurt|vmess",
                      "Relay A|Chicago|vless"}));
  const Route& confirmed = *routes[0];
  EXPECT_EQ(confirmed.Result, "working");
  // The forward delays its answer by 20 ms, which gives the measured time a floor and keeps it
  // above zero, the value of a route that was not confirmed.
  EXPECT_GE(confirmed.ConfirmedMs, 20);
  // 50 Mbps gives 200 points; ping and reported latency together cost one point per 40 ms.
  // Confirmation changes the rank but leaves `Score` as it was.
  EXPECT_DOUBLE_EQ(confirmed.Score, 200 - (confirmed.Ping + 80) / 40);
  EXPECT_EQ(routes[1]->Result, "working");
  EXPECT_GE(routes[1]->ConfirmedMs, 20);
  EXPECT_EQ(routes[2]->Result, "untested");  // the fourth reported route is not confirmed
  EXPECT_EQ(routes[6]->Result, "failed");    // refused by the stand-in: no forward
  EXPECT_EQ(routes[7]->Result, "failed");    // answered 200, not 204
  EXPECT_EQ(routes[6]->ConfirmedMs, 0);
  // Relay B's twelve routes carry the backup penalty of 600: about 12 - 10 - 5 - 600 = -603, below
  // the failed routes yet above the -1000 of unavailable ones.
  for (size_t i = 8; i < 20; ++i) {
    EXPECT_EQ(routes[i]->Via, "Relay B") << order[i];
    EXPECT_TRUE(routes[i]->Backup);
    EXPECT_EQ(routes[i]->Result, "untested");
  }
  // Sixteen: the eight routes that relay A reported as not working and the eight direct routes to
  // the two exits that are down.
  for (size_t i = 20; i < 36; ++i) {
    EXPECT_EQ(routes[i]->Result, "unavailable") << order[i];
    EXPECT_EQ(routes[i]->Score, -1000);
  }
  // The entry was pinged on 47199, the dead exits gave 9999 ms and full loss.
  EXPECT_EQ(confirmed.Loss, 0);
  EXPECT_GE(confirmed.Ping, 0);
  auto deadExit = std::find_if(routes.begin(), routes.end(), [](const RouteRef& r) {
    return routeID(*r) == "direct|Chicago|ss";
  });
  ASSERT_NE(deadExit, routes.end());
  EXPECT_EQ((*deadExit)->Ping, 9999);
  EXPECT_EQ((*deadExit)->Loss, 100);

  // One probe run: an inbound, an outbound and a rule per candidate. Its
  // configuration went with the core; the stand-in kept what it was given.
  EXPECT_TRUE(test::eventually([] { return !readFile(dataPath("probe.json")); }));
  auto probe = parseObject(readFile(dataPath("probe.json.seen")).value_or(""));
  ASSERT_TRUE(probe);
  // Three reported routes, then the best unreported one: index 0 is Frankfurt/Trojan through relay
  // A and index 3 the direct Shadowsocks route.
  ASSERT_EQ((*probe)["inbounds"].size(), 4u);
  EXPECT_EQ((*probe)["outbounds"][0]["tag"], "p0");
  EXPECT_EQ((*probe)["outbounds"][0]["settings"]["servers"][0]["port"], 47102);
  EXPECT_EQ((*probe)["outbounds"][3]["settings"]["servers"][0]["address"], exit1);
  // The refusal of the control port comes first, then one rule per candidate.
  EXPECT_EQ((*probe)["routing"]["rules"][0]["outboundTag"], "refused");
  // The refusal takes rule 0, so candidate i has rule i + 1: rule 4 belongs to `inp3`.
  EXPECT_EQ((*probe)["routing"]["rules"][4]["inboundTag"], json::array({"inp3"}));
  // The check's host name went to the proxy unresolved, through every inbound.
  auto requests = readFile(dataPath("probe.json.requests")).value_or("");
  for (const char* tag : {"inp0", "inp1", "inp2", "inp3"}) {
    EXPECT_NE(requests.find(std::string(tag) + " check.quorrel.test:80\n"), std::string::npos)
        << requests;
  }
  EXPECT_EQ(forwardTrojan.hits("/generate_204"), 1);
  // The core was killed and reaped: its listeners are gone.
  for (const auto& in : (*probe)["inbounds"]) EXPECT_TRUE(portFree(in["port"].get<int>()));

  EXPECT_EQ(reportsA.hits("/routes.json"), 1);
  EXPECT_EQ(noReportB.hits("/routes.json"), 2);  // a second attempt, then given up
  auto log = messages();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.front(), "Updating servers, reading route reports and measuring your connection...");
  EXPECT_TRUE(logged("Route report from 127\\.0\\.71\\.2 unavailable\\."));
  EXPECT_TRUE(logged("36 routes scored \\(\\d+\\.\\d s\\)\\. Confirming the best\\.\\.\\."));
  EXPECT_TRUE(std::regex_match(log.back(), std::regex("Route search finished in \\d+\\.\\d s\\.")));
  EXPECT_FALSE(logged("Server list updated.*"));
  EXPECT_FALSE(logged("Route report from 127\\.0\\.71\\.1 unavailable\\."));
}

// Relay A reports all its routes as not working and no exit listens, so all 24 routes score -1000
// and no candidate is left to confirm. The log still announces the confirmation step, which then
// has nothing to do.
TEST_F(SearchEndToEnd, NothingAvailableStartsNoProxyCore) {
  home.writeList(baseList(test::builtinVersion() + 1));
  home.signIn({"Frankfurt", "Chicago", "Zurich"});
  home.installFakeXray();
  FakeHttp reportsA(relayA, entryHttpPort, {{"/routes.json", {200, reportOfRelayA({})}}});
  ASSERT_TRUE(reportsA.ok());

  auto routes = findRoutes();

  ASSERT_EQ(routes.size(), 24u);
  for (const auto& r : routes) EXPECT_EQ(r->Result, "unavailable") << routeID(*r);
  EXPECT_FALSE(readFile(dataPath("probe.json")));
  EXPECT_TRUE(logged("24 routes scored \\(\\d+\\.\\d s\\)\\. Confirming the best\\.\\.\\."));
  EXPECT_TRUE(logged("Route search finished in \\d+\\.\\d s\\."));
  EXPECT_FALSE(logged("Could not start Xray.*"));
}

// Without a core nothing can be confirmed, so candidates stay untested; marking them failed would
// cost them 500 points for a fault that is not the route's. Score alone decides: Zurich gets 4 x 9
// = 36 and Chicago 4 x 5 = 20, each less the same latency cost.
TEST_F(SearchEndToEnd, AProxyCoreThatCannotStartLeavesTheScoreOrder) {
  home.writeList(baseList(test::builtinVersion() + 1));
  home.signIn({"Frankfurt", "Chicago", "Zurich"});
  // No proxy core in the program folder.
  FakeHttp reportsA(relayA, entryHttpPort,
                    {{"/routes.json",
                      {200, reportOfRelayA({reportLine("Chicago", "ss", true, 5),
                                            reportLine("Zurich", "vmess", true, 9)})}}});
  ASSERT_TRUE(reportsA.ok());

  auto routes = findRoutes();

  ASSERT_EQ(routes.size(), 24u);
  EXPECT_EQ(routeID(*routes[0]), "Relay A|Zurich|vmess");
  EXPECT_EQ(routeID(*routes[1]), "Relay A|Chicago|ss");
  EXPECT_EQ(routes[0]->Result, "untested");
  EXPECT_EQ(routes[0]->ConfirmedMs, 0);
  EXPECT_TRUE(logged("Could not start Xray: .+"));
  EXPECT_TRUE(logged("Route search finished in \\d+\\.\\d s\\."));
}

TEST_F(SearchEndToEnd, ConfirmationsWaitForTheProbesListeners) {
  // The probe's core opens its listeners after 900 ms, later than the old
  // fixed 600 ms: within the limit the confirmation still passes; past the
  // limit it fails as it always did.
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    const char* result;
  };
  const Case cases[] = {
      {"listeners within the limit", 4000ms, "working"},
      {"listeners after the limit", 300ms, "failed"},
  };
  home.writeList(baseList(test::builtinVersion() + 1));
  home.signIn({"Frankfurt", "Chicago", "Zurich"});
  home.installFakeXray();
  ASSERT_TRUE(test::writeTextFile(dataPath("listen-delay-ms"), "900"));
  FakeHttp reportsA(relayA, entryHttpPort,
                    {{"/routes.json", {200, reportOfRelayA({reportLine("Zurich", "ss", true, 10)})}}});
  FakeHttp forward(relayA, 47120, {{"/generate_204", test::noContent()}});
  ASSERT_TRUE(reportsA.ok());
  ASSERT_TRUE(forward.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TimingsOverride timing;
    timing->probeWarmUp = c.limit;
    auto routes = findRoutes();
    ASSERT_FALSE(routes.empty());
    // It stays first even when it fails: about 40 - 2 - 500 = -462 is still above the -1000 of the
    // other routes.
    EXPECT_EQ(routeID(*routes[0]), "Relay A|Zurich|ss");
    EXPECT_EQ(routes[0]->Result, c.result);
  }
}

// An exit is used only if its country equals the chosen one, with case counting but a trailing
// newline ignored, and the account has a key for it. In the first case Frankfurt alone passes: 4
// methods, direct and through relay A, make 8 routes.
TEST_F(SearchEndToEnd, ChosenCountryFiltersTheExits) {
  struct Case {
    const char* name;
    const char* countryFile;
    std::vector<std::string> keys;
    size_t routes;
    const char* message;
  };
  const Case cases[] = {
      {"a country with exits", "Germany\n", {"Frankfurt", "Chicago", "Zurich"}, 8,
       "Only using servers in Germany."},
      {"spelled differently", "germany", {"Frankfurt", "Chicago", "Zurich"}, 0,
       "No working route right now: no servers in germany for this account."},
      {"keys only for other countries", "Germany", {"Chicago", "Zurich"}, 0,
       "No working route right now: no servers in Germany for this account."},
      {"signed out", "", {}, 0, "No servers available for this account."},
  };
  FakeHttp reportsA(relayA, entryHttpPort, {{"/routes.json", {200, reportOfRelayA({})}}});
  ASSERT_TRUE(reportsA.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, its log and keys included; otherwise an old finishing
    // message would break the last check below, and the signed-out case would still have keys.
    resetSharedState();
    home.writeList(baseList(test::builtinVersion() + 1));
    if (!c.keys.empty()) home.signIn(c.keys);
    ASSERT_TRUE(writeFileAtomic(countryFile(), c.countryFile));

    auto routes = findRoutes();

    EXPECT_EQ(routes.size(), c.routes);
    for (const auto& r : routes) EXPECT_EQ(r->Exit, "Frankfurt");
    EXPECT_TRUE(logged(std::regex_replace(c.message, std::regex("\\."), "\\.")));
    // With no exit to use, the search returns early and does not log its finishing line.
    EXPECT_EQ(logged("Route search finished in .*"), c.routes > 0);
  }
}

// Pings go to the hosts of the list on disk, so an exit that arrives with the update gets routes
// but no measurement. Only Frankfurt and Oslo have keys: 2 exits x 4 methods x 2 ways = 16 routes.
TEST_F(SearchEndToEnd, AnExitOnlyInTheUpdatedListIsNotMeasured) {
  double version = test::builtinVersion() + 2;
  // Converting a double beyond the range of `int` is undefined, and the expected message below
  // makes that conversion.
  if (version > INT_MAX) GTEST_SKIP() << "list versions beyond what the update reports";
  json list = baseList(version - 1);
  list["exits"] = json::array({exitObject("Frankfurt", "Germany", exit1, 0)});
  home.writeList(list);
  json newer = baseList(version);
  newer["exits"].push_back(exitObject("Oslo", "Norway", "127.0.72.4", 3));
  // Serialised once: the signature covers these exact bytes, so the relay must serve the same
  // string that was signed.
  std::string newerText = writeCompact(newer);
  std::string signature = test::signWithDemoKey(newerText);
  ASSERT_FALSE(signature.empty());
  home.signIn({"Frankfurt", "Oslo"});
  FakeHttp relay(relayA, entryHttpPort,
                 {{"/servers2.json", {200, newerText}},
                  {"/servers2.json.sig", {200, signature}},
                  {"/routes.json", {200, R"({"routes":[]})"}}});
  FakeHttp exitPing(exit1, 2087, {});
  // Oslo's exit listens, but the search could only have learned that by
  // pinging it before the update.
  FakeHttp osloPing("127.0.72.4", 2087, {});
  ASSERT_TRUE(relay.ok() && exitPing.ok() && osloPing.ok());

  auto routes = findRoutes();

  EXPECT_TRUE(logged("Server list updated to version " + std::to_string(static_cast<int>(version)) +
                     "\\."));
  ASSERT_EQ(routes.size(), 16u);
  int osloRoutes = 0;
  for (const auto& r : routes) {
    if (r->Via == "direct" && r->Exit == "Oslo") {
      ++osloRoutes;
      EXPECT_EQ(r->Ping, -1);
      EXPECT_EQ(r->Loss, -1);
      // The score of a route with neither report nor ping: 12 - (300 + 400) / 40 - 5 = -10.5, with
      // 300 ms assumed for the ping and 400 ms for the latency.
      EXPECT_DOUBLE_EQ(r->Score, -10.5);
    } else if (r->Via == "direct") {
      EXPECT_EQ(r->Loss, 0) << routeID(*r);
    }
  }
  // Without this count the loop would pass even if no direct Oslo route existed.
  EXPECT_EQ(osloRoutes, 4);
}

}  // namespace
}  // namespace quorrel
