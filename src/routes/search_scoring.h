#pragma once
// The search's judgement of routes: score from the evidence gathered, rank
// after confirmation, and the choice of which routes to confirm. Pure
// functions over route records the caller owns (no lock taken).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/route.h"

namespace quorrel {

inline constexpr double unavailableScore = -1000;

// host → (ping ms, loss %), as measured by `tcpPing`.
using PingTable = std::map<std::string, std::pair<double, double>>;

// Takes Ping and Loss from the first hop's entry in `pings` (when there is
// one), then sets Score and Result ("unavailable" or "untested").
void scoreRoute(Route& route, const PingTable& pings);
// The final ordering key: confirmed routes are lifted above every score.
double routeRank(const Route& route);

// Stable sorts, highest first: equal values keep their order.
void sortByScore(std::vector<RouteRef>& routes);
void sortByRank(std::vector<RouteRef>& routes);

// From a list sorted by score: the first three available reported routes,
// then the first available unreported one.
std::vector<RouteRef> chooseCandidates(const std::vector<RouteRef>& sorted);

}  // namespace quorrel
