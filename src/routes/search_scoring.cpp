/*
 * Prices each route from its pings and its entry's report, sorts by that price and picks the few
 * worth confirming. Once ConfirmedMs or a "failed" result is filled in elsewhere, a second key
 * reorders the routes, falling back on Score for unconfirmed ones. Scoring therefore has to come
 * before either sort.
 */
#include "routes/search_scoring.h"

#include <algorithm>

#include "routes/route_names.h"

namespace quorrel {

void scoreRoute(Route& route, const PingTable& pings) {
  if (auto it = pings.find(firstHop(route)); it != pings.end()) {
    route.Ping = it->second.first;
    route.Loss = it->second.second;
  }
  if (route.Loss >= 100 || (route.Reported && !route.ReportWorks)) {
    route.Score = unavailableScore;
    route.Result = "unavailable";
    return;
  }
  // Missing evidence is priced pessimistically rather than ignored, so a
  // route never wins by simply not having been measured.
  double mbps = route.ServerMbps > 0 ? route.ServerMbps : 3;
  double ping = route.Ping >= 0 ? route.Ping : 300;
  double latency = route.ServerLatency > 0 ? route.ServerLatency : 400;
  double unreported = route.Reported ? 0 : 5;
  double backup = route.Backup ? 600 : 0;
  // With nothing measured, a reported route gets 12 - 700/40 = -5.5 and an unreported one -10.5.
  // The max keeps an unmeasured loss of -1 from earning points.
  route.Score = 4 * mbps - (ping + latency) / 40 - 2 * std::max(route.Loss, 0.0) - unreported -
                backup;
  route.Result = "untested";
}

double routeRank(const Route& route) {
  if (route.ConfirmedMs > 0 && route.Reported) {
    // Confirmed at 400 ms with 50 Mbps gives 2000 + 200 - 10 = 2190; the same route unreported
    // gets 990.
    return 2000 + 4 * std::max(route.ServerMbps, 3.0) - route.ConfirmedMs / 40;
  }
  if (route.ConfirmedMs > 0) return 1000 - route.ConfirmedMs / 40;
  if (route.Result == "failed") return route.Score - 500;
  return route.Score;
}

void sortByScore(std::vector<RouteRef>& routes) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const RouteRef& a, const RouteRef& b) { return a->Score > b->Score; });
}

void sortByRank(std::vector<RouteRef>& routes) {
  // Ranks are computed once: the comparison must see one consistent value
  // per route for the whole sort.
  std::vector<std::pair<double, RouteRef>> keyed;
  keyed.reserve(routes.size());
  for (auto& r : routes) keyed.emplace_back(routeRank(*r), r);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < routes.size(); ++i) routes[i] = std::move(keyed[i].second);
}

std::vector<RouteRef> chooseCandidates(const std::vector<RouteRef>& sorted) {
  std::vector<RouteRef> chosen;
  for (const auto& r : sorted) {
    if (chosen.size() == 3) break;
    // The strict comparison drops unavailable routes, which sit exactly at unavailableScore, so
    // the result may be empty.
    if (r->Score > unavailableScore && r->Reported) chosen.push_back(r);
  }
  for (const auto& r : sorted) {
    if (r->Score > unavailableScore && !r->Reported) {
      chosen.push_back(r);
      break;
    }
  }
  return chosen;
}

}  // namespace quorrel
