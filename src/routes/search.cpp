#include "routes/search.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <functional>

#include "core/log.h"
#include "core/task_group.h"
#include "core/tasks.h"
#include "core/timings.h"
#include "directory/account.h"
#include "directory/list_refresh.h"
#include "directory/server_list.h"
#include "net/curl_easy.h"
#include "net/http_get.h"
#include "net/ports.h"
#include "net/proxied_get.h"
#include "net/tcp_ping.h"
#include "routes/countries.h"
#include "routes/exit_keys.h"
#include "routes/search_candidates.h"
#include "routes/search_scoring.h"
#include "routes/xray.h"

namespace quorrel {

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int exitPingPort = 2087;
constexpr int reportAttempts = 2;

// What the measurement tasks deliver. Shared with the tasks rather than owned
// by the search, because a task that misses its deadline still stores its
// result after the search has moved on (or returned).
struct Evidence {
  std::mutex lock;  // the search lock; never held together with `mu`
  ReportTable reports;
  PingTable pings;
  std::atomic<int> updatedVersion{0};
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fetchReport(std::shared_ptr<Evidence> evidence, std::string host, size_t maxEntries) {
  std::string url = relayURL(host, "routes.json");
  for (int attempt = 0; attempt < reportAttempts; ++attempt) {
    HttpGetResult got = httpGet(url, timings().reportFetch, timings().maxDocument);
    if (!got.ok) continue;
    if (auto report = readRouteReport(got.body, maxEntries)) {
      std::lock_guard lock(evidence->lock);
      evidence->reports[host] = std::move(*report);
      return;
    }
  }
  logf("Route report from %s unavailable.", host.c_str());
}

void measure(std::shared_ptr<Evidence> evidence, std::string host, int port) {
  auto result = tcpPing(host, port);
  std::lock_guard lock(evidence->lock);
  evidence->pings[host] = result;
}

// Sends every candidate's check request at once through its own inbound and
// records the outcome on the candidate.
void confirm(const std::vector<RouteRef>& candidates, const std::vector<int>& ports) {
  std::vector<std::function<void()>> requests;
  for (size_t n = 0; n < candidates.size(); ++n) {
    requests.emplace_back([route = candidates[n], port = ports[n]] {
      auto start = std::chrono::steady_clock::now();
      bool works = checkThrough(socksProxy(port), timings().confirmLimit);
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (!works) {
        route->Result = "failed";
        return;
      }
      route->ConfirmedMs = static_cast<double>(
          std::chrono::duration_cast<milliseconds>(elapsed).count());
      route->Result = "working";
    });
  }
  runTogether(std::move(requests));
}

void probe(const std::vector<RouteRef>& chosen) {
  // A candidate without a local port cannot be reached through the probe;
  // it stays "untested" instead of asking the core to listen on port 0.
  std::vector<RouteRef> candidates;
  std::vector<int> ports;
  for (const auto& route : chosen) {
    int port = freePort();
    if (port == 0) continue;
    candidates.push_back(route);
    ports.push_back(port);
  }
  if (candidates.empty()) return;
  XrayStart xray = startXray(probeConfig(candidates, ports), "probe.json");
  if (!xray.proc) {
    logf("Could not start Xray: %s", xray.error.c_str());
    return;
  }
  // A core that ended or never listened fails every confirmation, as it
  // should; the confirmations run either way.
  (void)awaitListeners(*xray.proc, ports, timings().probeWarmUp);
  confirm(candidates, ports);
  xray.proc->kill();
  xray.proc->wait();
}

}  // namespace

std::vector<RouteRef> findRoutes() {
  const auto start = Clock::now();
  logf("Updating servers, reading route reports and measuring your connection...");

  // Measurement phase.
  auto evidence = std::make_shared<Evidence>();
  TaskGroup measurements;
  json list = publicList();
  const size_t reportEntries = reportEntriesFor(asList(list, "exits").size());
  for (const std::string& host : entryHosts(list)) {
    measurements.spawn([evidence, host, reportEntries] { fetchReport(evidence, host, reportEntries); });
    measurements.spawn([evidence, host] { measure(evidence, host, entryHttpPort); });
  }
  for (const json& exit : asList(list, "exits")) {
    measurements.spawn([evidence, host = str(exit, "server")] {
      measure(evidence, host, exitPingPort);
    });
  }
  TaskGroup refresh;
  refresh.spawn([evidence] { evidence->updatedVersion = updateList(); });
  refresh.spawn([] { refreshAccount(); });

  waitUntil(refresh, start + timings().searchRefreshWait);
  if (int version = evidence->updatedVersion; version > 0) {
    logf("Server list updated to version %d.", version);
  }
  waitUntil(measurements, start + timings().measureWait);

  // Candidate phase, on the list as it is now (the update may have replaced it).
  list = publicList();
  std::vector<json> exits = exitsWithKeys();
  if (exits.empty()) {
    logf("No servers available for this account.");
    return {};
  }
  std::string country = chosenCountry();
  if (!country.empty()) {
    std::vector<json> kept;
    for (const json& exit : exits) {
      if (countryOf(exit) == country) kept.push_back(exit);
    }
    if (kept.empty()) {
      logf("No working route right now: no servers in %s for this account.", country.c_str());
      return {};
    }
    logf("Only using servers in %s.", country.c_str());
    exits = std::move(kept);
  }

  std::vector<RouteRef> routes;
  {
    // Late measurement tasks must not change the tables while they are read.
    std::lock_guard lock(evidence->lock);
    routes = buildRoutes(list, exits, evidence->reports);
    for (auto& route : routes) scoreRoute(*route, evidence->pings);
  }

  sortByScore(routes);
  logf("%d routes scored (%.1f s). Confirming the best...", static_cast<int>(routes.size()),
       secondsSince(start));
  std::vector<RouteRef> candidates = chooseCandidates(routes);
  if (!candidates.empty()) probe(candidates);

  sortByRank(routes);
  logf("Route search finished in %.1f s.", secondsSince(start));
  return routes;
}

}  // namespace quorrel
