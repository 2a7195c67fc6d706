// Wall time of a whole route search on a healthy network (every relay and
// exit on loopback, answering at once; the SOCKS stand-in as proxy core), the
// time to score and order 10,000 routes, and what a hostile relay's report
// (4 MiB of empty lines from each of two relays) costs in memory and time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "core/state.h"
#include "directory/list_refresh.h"
#include "net/proxied_get.h"
#include "routes/route_names.h"
#include "routes/route_reports.h"
#include "routes/search_candidates.h"
#include "routes/search.h"
#include "routes/search_scoring.h"
#include "support/search_fixture.h"

using namespace quorrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int relays = 2;
constexpr int exits = 5;
constexpr int searchRuns = 5;
constexpr int scoredRoutes = 10000;
constexpr int scoreRuns = 20;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the figures by value, so sorting leaves the caller's order alone. There must be at least
// one, since front and back need an element. The median is the element at size / 2: the third of 5
// runs, but for 20 runs the eleventh, the higher of the two middle ones.
void printFigures(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s min %8.2f ms   median %8.2f ms   max %8.2f ms   (%zu runs)\n", what,
              ms.front(), ms[ms.size() / 2], ms.back(), ms.size());
}

// Builds the loopback network once and times only findRoutes on it, several times over. The result
// is false when a listener cannot be opened or when the last run's counts differ from the expected
// ones.
bool benchSearch() {
  test::ScratchHome home;
  home.installFakeXray();
  checkEndpoint() = {test::testCheckURL, ""};

  json list = {{"version", test::builtinVersion() + 1},
               {"api", json::array({"https://127.0.0.1:9"})},
               {"entries", json::array()},
               {"exits", json::array()}};
  json reportLines = json::array();
  std::vector<std::string> names;
  for (int e = 0; e < exits; ++e) {
    std::string name = "Exit " + std::to_string(e + 1);
    names.push_back(name);
    list["exits"].push_back({{"name", name},
                             {"server", "127.0.74." + std::to_string(e + 1)},
                             {"relay_index", e},
                             {"sni", "exit.test"},
                             {"pin_sha256", std::string(64, 'a')},
                             {"ws_path", "/ws"}});
    for (int m = 0; m < 4; ++m) {
      // Speeds fall by 10 per exit and by 1 per method, from 100 at e = 0, m = 0 to 57 at e = 4, m
      // = 3, so no two lines of the report tie on speed.
      reportLines.push_back({{"exit", name},
                             {"method", methodKeys[m]},
                             {"works", true},
                             {"latency_ms", 20 + e},
                             {"mbps", 100 - 10 * e - m}});
    }
  }
  std::string report = writeCompact({{"routes", reportLines}});

  // Keeps every listener open until the function returns; a server dropped earlier would stop
  // answering while the search still runs.
  std::vector<std::unique_ptr<test::FakeHttp>> servers;
  auto serve = [&](const std::string& address, int port,
                   std::map<std::string, test::FakeHttp::Answer> answers) {
    servers.push_back(std::make_unique<test::FakeHttp>(address, port, std::move(answers)));
    return servers.back()->ok();
  };
  // Combined with &=, which calls serve even after a failure, so the remaining listeners are still
  // tried and one check after the loops covers them all.
  bool ok = true;
  for (int r = 0; r < relays; ++r) {
    std::string address = "127.0.73." + std::to_string(r + 1);
    list["entries"].push_back({{"name", "Relay " + std::to_string(r + 1)}, {"ip", address}});
    ok &= serve(address, entryHttpPort, {{"/routes.json", {200, report}}});
    for (int e = 0; e < exits; ++e) {
      for (int m = 0; m < 4; ++m) {
        // On a relay, each pair of exit and method has its own port: e = 4, m = 3 gives 47143.
        // Steps of ten per exit keep the four methods of neighbouring exits apart.
        ok &= serve(address, 47100 + 10 * e + m, {{"/generate_204", test::noContent()}});
      }
    }
  }
  for (int e = 0; e < exits; ++e) {
    std::string address = "127.0.74." + std::to_string(e + 1);
    // The exits listen themselves as well, for the direct routes that pass through no relay.
    for (int port : methodPorts) ok &= serve(address, port, {{"/generate_204", test::noContent()}});
  }
  if (!ok) {
    std::fprintf(stderr, "could not open the loopback relays and exits (127.0.73.x, 127.0.74.x)\n");
    return false;
  }
  home.writeList(list);

  std::vector<double> ms;
  size_t routes = 0;
  int working = 0;
  for (int run = 0; run < searchRuns; ++run) {
    // Signing in anew before the clock starts keeps its cost out of the figure.
    home.signIn(names);
    auto start = Clock::now();
    auto found = findRoutes();
    ms.push_back(msSince(start));
    routes = found.size();
    working = static_cast<int>(std::count_if(found.begin(), found.end(), [](const RouteRef& r) {
      return r->Result == "working";
    }));
  }
  std::printf("findRoutes: %zu routes (%d relays x %d exits x 4 methods + direct), %d confirmed\n",
              routes, relays, exits, working);
  printFigures("findRoutes wall time", ms);
  // Three ways in (two relays and direct) times 5 exits times 4 methods makes 60 routes. Both
  // counts are overwritten by each run, so this judges the last one.
  return routes == static_cast<size_t>((relays + 1) * exits * 4) && working == 4;
}

void benchScoring() {
  // The fixed seed gives the generator the same sequence at every start, so figures from two
  // builds compare the same work.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> mbps(-1, 300), ping(0, 400), latency(-1, 500);
  std::uniform_int_distribution<int> loss(0, 5), coin(0, 3);
  PingTable pings;
  std::vector<RouteRef> templateRoutes;
  for (int i = 0; i < scoredRoutes; ++i) {
    auto r = std::make_shared<Route>();
    // There are 200 relay addresses, and 50 and 4 both divide 200, so the address also settles the
    // exit and the method: 200 distinct combinations, each occurring 50 times. The ping entry of
    // an address is rewritten each time, and the last write stays.
    r->ViaHost = "10.0." + std::to_string(i % 200) + ".1";
    r->Exit = "Exit " + std::to_string(i % 50);
    r->Method = methodKeys[i % 4];
    r->Reported = coin(random) != 0;
    r->ReportWorks = coin(random) != 0;
    r->ServerMbps = mbps(random);
    r->ServerLatency = latency(random);
    r->Backup = coin(random) == 0;
    pings[r->ViaHost] = {ping(random), loss(random) * 20.0};
    templateRoutes.push_back(r);
  }
  std::vector<double> ms;
  for (int run = 0; run < scoreRuns; ++run) {
    std::vector<RouteRef> routes;
    // Copies the Route itself, not just the reference: scoring and the confirmation below change
    // the routes, and with shared ones the second run would start from the first run's results.
    // The copying is done before the clock starts.
    for (const auto& r : templateRoutes) routes.push_back(std::make_shared<Route>(*r));
    auto start = Clock::now();
    for (auto& r : routes) scoreRoute(*r, pings);
    sortByScore(routes);
    auto chosen = chooseCandidates(routes);
    // Takes the place of the live checks, so the final ordering has confirmed routes to rank
    // without any network time in the figure.
    for (auto& r : chosen) r->ConfirmedMs = 100;
    sortByRank(routes);
    ms.push_back(msSince(start));
  }
  printFigures("score, choose and order 10,000 routes", ms);
}

// This is a high-water mark that does not fall when memory is freed, so the difference of two
// readings shows only growth beyond the earlier peak.
long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void benchHostileReport() {
  std::string report = R"({"routes":[)";
  while (report.size() < (4u << 20) - 8) report += "{},";
  // The loop stops at 4,194,296 bytes and this tail adds 4, which ends the text 4 bytes short of 4
  // MiB with 1,398,096 empty objects. The last one has no comma after it, so the whole stays valid
  // JSON.
  report += "{}]}";
  json list = {{"entries", json::array({json{{"name", "Relay 1"}, {"ip", "10.0.0.1"}},
                                        json{{"name", "Relay 2"}, {"ip", "10.0.0.2"}}})}};
  std::vector<json> exitList;
  for (int e = 0; e < exits; ++e)
    exitList.push_back({{"name", "Exit " + std::to_string(e + 1)}, {"server", "10.1.0.1"}});

  // Read once the report text exists, so the growth printed below is that of reading and scoring,
  // not of building the input.
  const long before = peakKilobytes();
  auto start = Clock::now();
  ReportTable reports;
  for (const char* host : {"10.0.0.1", "10.0.0.2"}) {
    auto read = readRouteReport(report, reportEntriesFor(exitList.size()));
    // A report that yields no result leaves its relay out of the table, and the measurement goes
    // on without it.
    if (read) reports[host] = std::move(*read);
  }
  const double readMs = msSince(start);
  start = Clock::now();
  auto routes = buildRoutes(list, exitList, reports);
  for (auto& route : routes) scoreRoute(*route, {});
  const double scoreMs = msSince(start);
  std::printf("hostile reports (2 x %.1f MiB of empty lines): read %.1f ms, build and score "
              "%zu routes %.2f ms, peak memory +%.1f MB\n",
              report.size() / 1048576.0, readMs, routes.size(), scoreMs,
              (peakKilobytes() - before) / 1024.0);
}

}  // namespace

int main() {
  // First, while the peak memory is still the program's own.
  benchHostileReport();
  // The outcome is kept until scoring has run, so a failed search still leaves those figures
  // printed and only then turns the exit status to 1.
  bool searchOk = benchSearch();
  benchScoring();
  if (!searchOk) {
    std::fprintf(stderr, "the search did not find and confirm the expected routes\n");
    return 1;
  }
  return 0;
}
