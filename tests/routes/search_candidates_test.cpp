/*
 * Follows a route search from its inputs to the test configuration: relays' reports are parsed,
 * routes are built from the server list and exits with those reports applied, and chosen routes
 * become a proxy core configuration. Reports are keyed by relay address and, inside, by exit and
 * method. The building tests pick routes by index, so they rely on the order being relays first,
 * then direct, with exits and then methods inside each.
 */
#include <gtest/gtest.h>

#include "routes/route_names.h"
#include "routes/route_reports.h"
#include "routes/search_candidates.h"

namespace quorrel {
namespace {

// Exit and method are all that a report line is matched on. The figures stay at their default of
// -1, so a -1 after applying a report means that no line gave one.
Route routeTo(const std::string& exit, const std::string& method) {
  Route r;
  r.Exit = exit;
  r.Method = method;
  return r;
}

// Each matching line replaces the verdict, but a figure changes only when the line carries a
// usable one. In "later line wins" the second line sets works to false and latency to 90, and the
// 50 from the first line stays because the second has no mbps.
TEST(RouteReport, AppliesMatchingLinesInOrder) {
  struct Case {
    const char* name;
    const char* report;
    bool reported;
    bool works;
    double latency;
    double mbps;
  };
  const Case cases[] = {
      {"full line",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true,"latency_ms":80,"mbps":50}]})",
       true, true, 80, 50},
      {"later line wins",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true,"latency_ms":80,"mbps":50},
                     {"exit":"Berlin","method":"trojan","works":false,"latency_ms":90}]})",
       true, false, 90, 50},
      {"works missing means not working",
       R"({"routes":[{"exit":"Berlin","method":"trojan","mbps":9}]})", true, false, -1, 9},
      {"works that is not the value true",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":"true"}]})", true, false, -1, -1},
      {"zero measures are kept as zero",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true,"latency_ms":0,"mbps":0}]})",
       true, true, 0, 0},
      {"null measures count as missing",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true,"latency_ms":null,"mbps":null}]})",
       true, true, -1, -1},
      {"a measure that is not a number reads as 0",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true,"latency_ms":"fast"}]})",
       true, true, 0, -1},
      {"figures beyond any link keep what earlier lines gave",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true,"latency_ms":40,"mbps":80},)"
       R"({"exit":"Berlin","method":"trojan","works":true,"latency_ms":1e300,"mbps":1.7e308}]})",
       true, true, 40, 80},
      {"non-object items are skipped",
       R"({"routes":[42,"Berlin",null,["Berlin","trojan"],{"exit":"Berlin","method":"trojan","works":true}]})",
       true, true, -1, -1},
      {"other exits and methods do not count",
       R"({"routes":[{"exit":"Berlin","method":"vless","works":true},{"exit":"Paris","method":"trojan","works":true}]})",
       false, false, -1, -1},
      {"routes not a list", R"({"routes":{"exit":"Berlin","method":"trojan","works":true}})",
       false, false, -1, -1},
      {"a key given twice keeps its last value",
       R"({"routes":[{"exit":"Paris","works":false,"method":"trojan","exit":"Berlin","works":true}]})",
       true, true, -1, -1},
      {"a later routes list replaces an earlier one",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true}],"other":[1],"routes":[]})",
       false, false, -1, -1},
      {"a list or object as a measure reads as 0, as a name as no name",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true,"latency_ms":[5],"mbps":{"v":7}},)"
       R"({"exit":{"name":"Berlin"},"method":"trojan","works":false}]})",
       true, true, 0, 0},
      {"lines deeper than the list are not lines",
       R"({"routes":[[{"exit":"Berlin","method":"trojan","works":true}]],)"
       R"("x":{"routes":[{"exit":"Berlin","method":"trojan","works":true}]}})",
       false, false, -1, -1},
      {"a null measure after a figure keeps the figure",
       R"({"routes":[{"exit":"Berlin","method":"trojan","works":true,"mbps":12},)"
       R"({"exit":"Berlin","method":"trojan","works":true,"mbps":null}]})",
       true, true, -1, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = routeTo("Berlin", "trojan");
    // The limit of 100 is far above what a row names, so it plays no part in these results.
    auto report = readRouteReport(c.report, 100);
    // A "routes" value of the wrong type still yields a report, only an empty one; the parse fails
    // outright just for text that is not a single JSON object.
    ASSERT_TRUE(report);
    applyReport(r, *report);
    EXPECT_EQ(r.Reported, c.reported);
    EXPECT_EQ(r.ReportWorks, c.works);
    EXPECT_EQ(r.ServerLatency, c.latency);
    EXPECT_EQ(r.ServerMbps, c.mbps);
  }
}

TEST(RouteReport, OnlyObjectsAreReportsAndTheEntriesKeptAreBounded) {
  // Parsing is strict: a second value after the object or a trailing comma rejects the whole text.
  for (const char* text : {"[]", R"("routes")", "", "{", R"({"routes":[]} {})", "{\"a\":1,}"})
    EXPECT_FALSE(readRouteReport(text, 100)) << text;
  EXPECT_TRUE(readRouteReport("{}", 100));

  // Megabytes of lines name a few thousand routes at most; the first ones
  // named are kept, and later lines still change those.
  std::string text = R"({"routes":[)";
  // Each round adds a valid line and an empty object that names no route. With a limit of 40, the
  // entries kept are Exit 0 to Exit 39.
  for (int n = 0; n < 5000; ++n)
    text += R"({"exit":"Exit )" + std::to_string(n) + R"(","method":"vless","works":true},{},)";
  // This line comes long after the limit is reached, but Exit 3 already has an entry, so it is
  // updated.
  text += R"({"exit":"Exit 3","method":"vless","works":false},)";
  // Were the method not part of the key, this line would turn the verdict for Exit 3 back to
  // working.
  text += R"({"exit":"Exit 3","method":"ftp","works":true}]})";
  auto report = readRouteReport(text, 40);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->size(), 40u);
  Route kept = routeTo("Exit 3", "vless"), dropped = routeTo("Exit 4000", "vless");
  applyReport(kept, *report);
  applyReport(dropped, *report);
  EXPECT_TRUE(kept.Reported);
  EXPECT_FALSE(kept.ReportWorks) << "a later line for a kept entry counts";
  EXPECT_FALSE(dropped.Reported);
  EXPECT_EQ(report->count({"Exit 3", "ftp"}), 0u) << "no route has an unknown method";
}

json threeExitList() {
  // The exits are empty here because buildRoutes() takes them as a separate argument. Relay B's
  // "backup" is text on purpose, to show that it does not mark the relay as a backup.
  return *parseObject(R"({
    "entries": [{"name": "Relay A", "ip": "10.0.0.1"}, {"name": "Relay B", "ip": "10.0.0.2", "backup": "yes"}],
    "exits": []})");
}

std::vector<json> threeExits() {
  // Zurich is third but has relay_index 4, so its ports show whether the index or the position was
  // used.
  return {json{{"name", "Berlin"}, {"server", "10.1.0.1"}, {"relay_index", 0}},
          json{{"name", "Paris"}, {"server", "10.1.0.2"}, {"relay_index", 1}},
          json{{"name", "Zurich"}, {"server", "10.1.0.3"}, {"relay_index", 4}}};
}

// Two relays and the direct way, three exits and four methods give 3 * 3 * 4 = 36. A route's index
// is 12 * hop + 4 * exit + method, so 17 is 12 + 4 + 1: Relay B, Paris, vmess.
TEST(RouteBuilding, TwoEntriesAndThreeExitsMake36RoutesRelayedFirst) {
  // The table is keyed by the relay's address, not its name, and only Relay B has a report.
  ReportTable reports{
      {"10.0.0.2",
       *readRouteReport(R"({"routes":[{"exit":"Paris","method":"vmess","works":true,"mbps":20}]})",
                        100)}};
  auto routes = buildRoutes(threeExitList(), threeExits(), reports);
  ASSERT_EQ(routes.size(), 36u);

  std::vector<std::string> ids;
  for (const auto& r : routes) ids.push_back(routeID(*r));
  EXPECT_EQ(ids[0], "Relay A|Berlin|ss");
  EXPECT_EQ(ids[3], "Relay A|Berlin|vless");
  EXPECT_EQ(ids[4], "Relay A|Paris|ss");
  EXPECT_EQ(ids[12], "Relay B|Berlin|ss");
  EXPECT_EQ(ids[24], "direct|Berlin|ss");
  EXPECT_EQ(ids[35], "direct|Zurich|vless");

  const Route& relayed = *routes[13];  // Relay B, Berlin, vmess
  EXPECT_EQ(relayed.ViaHost, "10.0.0.2");
  EXPECT_EQ(relayed.Port, 47101);
  EXPECT_FALSE(relayed.Backup);  // "backup" counts only as a boolean
  // 47100 + 10 * 4 + 3, from Zurich's relay_index and the position of vless.
  EXPECT_EQ(routes[11]->Port, 47143);  // Relay A, Zurich, vless
  EXPECT_EQ(routes[11]->ExitCfg, threeExits()[2]);

  const Route& reported = *routes[17];  // Relay B, Paris, vmess
  EXPECT_TRUE(reported.Reported);
  EXPECT_TRUE(reported.ReportWorks);
  EXPECT_EQ(reported.ServerMbps, 20);
  // A report describes what one relay saw, so it must not spread to the same exit through another
  // relay.
  EXPECT_FALSE(routes[5]->Reported);  // the same exit and method through Relay A

  const Route& direct = *routes[26];  // direct, Berlin, trojan
  EXPECT_EQ(direct.Via, "direct");
  EXPECT_EQ(direct.ViaHost, "");
  EXPECT_EQ(direct.Port, 2087);
  EXPECT_FALSE(direct.Reported);
  for (const auto& r : routes) {
    EXPECT_EQ(r->Ping, -1);
    EXPECT_EQ(r->Loss, -1);
    EXPECT_EQ(r->Result, "");
  }
}

// Spare carries no "backup" key; standing in "backup_entries" is what marks it. With one exit each
// hop takes four routes, so Main starts at 0, Spare at 4 and direct at 8, which keeps backups
// ahead of direct.
TEST(RouteBuilding, BackupEntriesComeLastAndAreMarked) {
  auto list = *parseObject(R"({
    "entries": [{"name": "Main", "ip": "10.0.0.1"}],
    "backup_entries": [{"name": "Spare", "ip": "10.0.0.9"}]})");
  auto routes = buildRoutes(list, {threeExits()[0]}, {});
  ASSERT_EQ(routes.size(), 12u);
  EXPECT_EQ(routes[0]->Via, "Main");
  EXPECT_FALSE(routes[0]->Backup);
  EXPECT_EQ(routes[4]->Via, "Spare");
  EXPECT_TRUE(routes[4]->Backup);
  EXPECT_EQ(routes[8]->Via, "direct");
}

TEST(ProbeConfig, OneInboundOutboundAndRulePerCandidate) {
  auto routes = buildRoutes(threeExitList(), threeExits(), {});
  // Index 2 is Relay A, Berlin, trojan; index 29 is 24 + 4 + 1, the direct route to Paris by
  // vmess. That covers both a relayed and a direct address.
  std::vector<RouteRef> candidates{routes[2], routes[29]};
  // Ports pair with candidates by position, so 40002 belongs to the second one, tagged inp1 and
  // p1.
  json config = probeConfig(candidates, {40001, 40002});
  EXPECT_EQ(config["log"], json({{"loglevel", "none"}}));
  ASSERT_EQ(config["inbounds"].size(), 2u);
  // Each inbound listens on loopback only, so other machines cannot connect to it.
  EXPECT_EQ(config["inbounds"][1], json({{"tag", "inp1"},
                                         {"listen", "127.0.0.1"},
                                         {"port", 40002},
                                         {"protocol", "socks"},
                                         {"settings", {{"udp", false}}}}));
  ASSERT_EQ(config["outbounds"].size(), 3u);
  EXPECT_EQ(config["outbounds"][0]["tag"], "p0");
  EXPECT_EQ(config["outbounds"][0]["protocol"], "trojan");
  EXPECT_EQ(config["outbounds"][0]["settings"]["servers"][0]["address"], "10.0.0.1");
  // 47100 + 10 * 0 + 2, from Berlin's relay_index and the position of trojan.
  EXPECT_EQ(config["outbounds"][0]["settings"]["servers"][0]["port"], 47102);
  EXPECT_EQ(config["outbounds"][1]["tag"], "p1");
  EXPECT_EQ(config["outbounds"][1]["settings"]["vnext"][0]["address"], "10.1.0.2");
  // The control port is refused ahead of every candidate's rule, by a
  // blackhole after the candidates' outbounds.
  EXPECT_EQ(config["outbounds"][2], json::parse(R"({"tag":"refused","protocol":"blackhole"})"));
  // Rules are tried in order and the first match wins, so the refusal has to lead: behind the
  // inbound rules it would never be reached. Tying each inpN to its pN keeps a probe on one port
  // from measuring another candidate.
  EXPECT_EQ(config["routing"],
            json::parse(R"({"rules":[
              {"type":"field","port":47321,"outboundTag":"refused"},
              {"type":"field","inboundTag":["inp0"],"outboundTag":"p0"},
              {"type":"field","inboundTag":["inp1"],"outboundTag":"p1"}]})"));
}

}  // namespace
}  // namespace quorrel
